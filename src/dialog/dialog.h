// The start-up error box.
#pragma once

#include <string>

namespace dialog {

// Writes "title: message" to standard error, then, when a display is
// present, shows a modal error box with an OK button and returns when the
// user closes it. A text with an embedded NUL shows no box.
void showError(const std::string& title, const std::string& message);

}  // namespace dialog
