// Per-user folders in the Windows sense, mapped to their Linux homes:
// LOCALAPPDATA when set, else $XDG_DATA_HOME, else ~/.local/share;
// APPDATA when set, else $XDG_CONFIG_HOME, else ~/.config;
// USERPROFILE when set, else $HOME.
#pragma once

#include <string>

namespace platform::paths {

std::string LocalAppData();
std::string AppData();
std::string UserProfile();
// The system's temporary folder (TMPDIR, else /tmp).
std::string TempDir();
// The folder of this user's sockets and locks: $XDG_RUNTIME_DIR when set,
// else "zorurud-<uid>" in the temporary folder.
std::string RuntimeDir();

}  // namespace platform::paths
