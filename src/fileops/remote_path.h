// Drive paths of remote drives as the account's client sees them.
#pragma once

#include <string>
#include <string_view>

namespace fileops {

// Backslashes become slashes and the first component, which names the
// drive, is dropped; the rest is kept unchanged ("Home-x\Docs\..\b" gives
// "Docs/../b"; "Home-x" and "Home-x\" give "").
std::string cleanRemoteDrivePath(std::string_view drivePath);

}  // namespace fileops
