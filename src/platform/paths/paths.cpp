/*
 * Finds per-user folders by trying environment variables in order and falling back to a path built
 * from the home directory or the temporary folder. Nothing is created or checked for existence,
 * and variables are read again on each call.
 */
#include "platform/paths/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace platform::paths {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty variables look the same to callers, so both move on to the next choice.
  return v ? v : "";
}

std::string home() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string first_of(const char* windows_name, const char* xdg_name, const char* fallback) {
  std::string v = env(windows_name);
  if (!v.empty()) return v;
  v = env(xdg_name);
  if (!v.empty()) return v;
  std::string h = home();
  // Without a home directory the result is empty, not "/.local/share" at the file system root.
  return h.empty() ? "" : h + fallback;
}

}  // namespace

std::string LocalAppData() { return first_of("LOCALAPPDATA", "XDG_DATA_HOME", "/.local/share"); }
std::string AppData() { return first_of("APPDATA", "XDG_CONFIG_HOME", "/.config"); }

std::string UserProfile() {
  std::string v = env("USERPROFILE");
  return v.empty() ? home() : v;
}

std::string TempDir() {
  std::string v = env("TMPDIR");
  return v.empty() ? "/tmp" : v;
}

std::string RuntimeDir() {
  std::string v = env("XDG_RUNTIME_DIR");
  // The user ID in the name keeps users who share a temporary folder apart.
  return v.empty() ? TempDir() + "/zorurud-" + std::to_string(::geteuid()) : v;
}

}  // namespace platform::paths
