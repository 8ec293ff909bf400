// The multi-factor sign-in window: a separate process of this program that
// shows one always-on-top window whose page at once navigates to the
// sign-in address.
#pragma once

#include <string>

#include "base/http.h"
#include "platform/window/shell.h"

namespace mainapp {

// The page: a script that sends the window to address, which stands in the
// script as an escaped string literal.
std::string mfaPage(const std::string& address);

// Answers every path and method with the page, or 400 when address is not
// an http or https address with a host.
base::http::Handler MFAHandler(std::string address);

// The sign-in window's options; a size that is not positive keeps the
// shell's default.
platform::window::Options mfaOptions(const std::string& address, int x, int y, int w, int h);

// Runs the sign-in window until the user closes it; a window that cannot be
// created ends the process through the start-up failure path.
void runMfaApp(const std::string& address, int x, int y, int w, int h);

}  // namespace mainapp
