// The standard Windows command-line quoting, by which programs split their
// command line into arguments. Pure functions, kept so the command lines the
// agent would hand to Windows can be built and checked anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

// "" for an empty argument; an argument with a blank or a tab is enclosed in
// double quotes; each double quote becomes \" and a run of backslashes
// before a double quote (or before the closing quote) is doubled.
std::string QuoteWindowsArgument(std::string_view arg);
// The program and each argument, quoted, separated by one blank.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform::system
