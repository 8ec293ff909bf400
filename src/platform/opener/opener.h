// Opening addresses and files with the user's programs. Arguments are
// passed as separate words, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace platform::opener {

// Runs program with args and waits for it; fails when it cannot start or
// exits with a non-zero status.
base::Status RunAndWait(const std::string& program, const std::vector<std::string>& args);
// As above, but stops waiting (leaving the program running) once ctx is
// done, and then fails with ctx's error.
base::Status RunAndWait(const std::string& program, const std::vector<std::string>& args,
                        const base::Context& ctx);

// The system's URL handler: $BROWSER when set, else xdg-open, with the
// address (or file path) as its one argument; waits for the opener.
base::Status OpenWithSystemHandler(const std::string& target);
base::Status OpenWithSystemHandler(const std::string& target, const base::Context& ctx);

}  // namespace platform::opener
