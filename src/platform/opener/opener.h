// Opening addresses and files with the user's programs. Arguments are
// passed as separate words, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Runs program with args and waits for it; fails when it cannot start or
// exits with a non-zero status.
base::Status RunAndWait(const std::string& program, const std::vector<std::string>& args);

// The system's URL handler: $BROWSER when set, else xdg-open, with the
// address (or file path) as its one argument; waits for the opener.
base::Status OpenWithSystemHandler(const std::string& target);

}  // namespace platform
