// Relative paths, links, hidden files, user tokens and line endings.
//
// A relative path names a file below a drive's mount folder; "/" and "\"
// both separate its elements. Its canonical form (CleanRelativePath) uses
// "\" only, has no leading separator, no empty, "." or ".." elements, and
// never leads above its root. All functions keep no state and may run on
// several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/system/token.h"

namespace vmcontrol::util {

std::string CleanRelativePath(std::string_view path);
// root joined with CleanRelativePath(path) and cleaned by the Windows path
// rules: always root itself or a path below it. Empty when both are empty.
std::string JoinRelativePath(std::string_view root, std::string_view path);

// Creates the symbolic link `link` (a host path) pointing at target, and the
// folders that would hold it. The target (resolved against the link's
// folder when relative, existing links followed) must lie inside root, the
// drive's mount folder: anything else fails with "symlink target <q> is
// outside the drive root". Something already at link (or a failed lookup)
// fails with "symlink already exists".
base::Status CreateSymlink(const std::string& root, const std::string& target, const std::string& link);
// Removes the link itself; "symlink does not exist" when nothing is there
// (a link whose target has vanished counts as nothing).
base::Status RemoveSymlink(const std::string& link);

// Sets the hidden attribute of path (a host path) and returns path.
base::Result<std::string> HideFile(const std::string& path);

// The token to start per-user work for account with (platform/system/token.h).
base::Result<platform::system::UserToken> AcquireUserToken(const std::string& account);

// Every "\n" becomes "\r\n"; nothing else changes.
std::string UnixToWindowsLineEndings(std::string_view text);

}  // namespace vmcontrol::util
