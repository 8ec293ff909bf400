/*
 * Clears away two earlier installs and gives the packaged program a desktop shortcut. The
 * decisions are written against InstallSystem, and LinuxInstallSystem at the end supplies the real
 * calls. For each row of legacyInstalls, the migration resolves the folders, deletes known files
 * from them, and deletes the registry key last, so that a failed pass can find the same folders
 * again. The shortcut step works the same way: its marker file is written only after success, and
 * until then each start tries again.
 */
#include "mainapp/install.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"
#include "launcher/mo_launcher.h"

namespace mainapp {
namespace {

namespace fs = std::filesystem;

// Looked up under both the current user and the local machine, since runningFromSetup tries each
// hive.
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane Zorurud";
// Cleanup deletes by these exact names and never by pattern, so other files in the old folders
// survive.
constexpr const char* kFiles[] = {"MorvaneZorurud.exe", "MorvaneZorurudBeta.exe", "uninstaller.exe"};
constexpr const char* kShortcuts[] = {"Morvane Zorurud.lnk", "Morvane Zorurud Beta.lnk", "Uninstall.lnk"};

std::string join(const std::string& base, std::initializer_list<const char*> parts) {
  fs::path p(base);
  for (const char* part : parts) p /= part;
  return p.string();
}

std::string programsFolder(InstallSystem& sys, const std::string& name) {
  return join(sys.env("APPDATA"), {"Microsoft", "Windows", "Start Menu", "Programs", name.c_str()});
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// PowerShell single-quoted literal.
std::string psQuote(const std::string& s) {
  // A quote inside the text is doubled, so O'Neil becomes 'O''Neil'. Within single quotes
  // PowerShell expands neither $ nor backticks, which keeps paths literal.
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Reads errno itself, so call it straight after the failed system call, before anything else can
// change errno.
std::string errnoError(const char* op, const std::string& path) { return std::string(op) + " " + path + ": " + std::strerror(errno); }

}  // namespace

// The size must match the extern declaration in the header. Each row is handled on its own, so a
// failure in one doesn't stop the other.
const LegacyInstall legacyInstalls[2] = {
    {"Software\\Morvane Zorurud", "Morvane-Zorurud", "Morvane Zorurud"},
    {"Software\\Morvane Zorurud Beta", "Morvane-Zorurud-Beta", "Morvane Zorurud Beta"},
};

// Compares path text only and resolves no symbolic links. "/opt/App/bin/.." and "/opt/App/" both
// reduce to "/opt/App"; the length test in the loop keeps a bare "/" from becoming empty.
bool sameDir(const std::string& a, const std::string& b) {
  auto clean = [](const std::string& p) {
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
  };
  return base::iequals(clean(a), clean(b));
}

// True when the recorded InstallLocation in either hive is the folder holding exe. An empty
// location is skipped, as it would otherwise equal the empty folder of a path without a parent.
bool runningFromSetup(InstallSystem& sys, const std::string& exe) {
  for (auto hive : {InstallSystem::Hive::kCurrentUser, InstallSystem::Hive::kLocalMachine}) {
    if (!sys.openKey(hive, kUninstallKey)) continue;
    auto location = sys.readString(hive, kUninstallKey, "InstallLocation");
    if (location && !location->empty() && sameDir(folderOf(exe), *location)) return true;
  }
  return false;
}

// Starts from the default folders and lets registry values replace them one by one. Without the
// key the defaults are still returned, so leftovers are cleaned even when the key is already gone.
LegacyLocation legacyInstallFromRegistry(InstallSystem& sys, const LegacyInstall& row) {
  LegacyLocation loc;
  loc.install_dir = join(sys.env("LOCALAPPDATA"), {row.folder});
  loc.start_menu_dir = programsFolder(sys, row.start_menu);
  auto hive = InstallSystem::Hive::kCurrentUser;
  if (!sys.openKey(hive, row.key)) return loc;
  if (auto dir = sys.readString(hive, row.key, ""); dir && !dir->empty()) loc.install_dir = *dir;
  if (auto menu = sys.readString(hive, row.key, "Start Menu Folder"); menu && !menu->empty()) {
    // The stored menu value is a folder name below Programs, unlike the install folder, which is
    // used as stored.
    loc.start_menu_dir = programsFolder(sys, *menu);
  }
  loc.key_found = true;
  return loc;
}

// Deletes listed files, then the folders if that emptied them. It carries on after a failed
// deletion and reports just the first error, so one locked file doesn't keep the rest in place.
std::pair<std::vector<std::string>, std::optional<base::Error>> removeLegacyInstall(InstallSystem& sys,
                                                                                    const std::string& install_dir,
                                                                                    const std::string& start_menu_dir,
                                                                                    const std::string& exe) {
  std::vector<std::string> removed;
  // Refusing here leaves the Start menu folder alone too, and the returned error makes the caller
  // keep the registry key.
  if (!install_dir.empty() && sameDir(install_dir, folderOf(exe))) {
    // Never the folder this program runs from.
    return {removed, base::Error("remove " + install_dir + ": permission denied")};
  }
  std::optional<base::Error> first;
  auto sweep = [&](const std::string& dir, const auto& names) {
    if (dir.empty() || !sys.isDirectory(dir)) return;
    for (const char* name : names) {
      std::string path = join(dir, {name});
      // A file that can't be looked up counts as already gone, which lets a repeated pass finish
      // without errors.
      if (!sys.stat(path)) continue;
      if (auto st = sys.removeFile(path); st) {
        removed.push_back(path);
      } else if (!first) {
        first = st.error();
      }
    }
    // A failure here is deliberately not recorded: a folder still holding other files stays, and
    // the cleanup counts as complete.
    if (sys.removeDirectory(dir)) removed.push_back(dir);
  };
  sweep(install_dir, kFiles);
  sweep(start_menu_dir, kShortcuts);
  return {removed, first};
}

// Every inserted value goes through psQuote. The ",0" after the target selects the first icon in
// that file.
std::string desktopShortcutScript(const std::string& shortcut, const std::string& target,
                                  const std::string& description) {
  return "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" + psQuote(shortcut) +
         "); $s.TargetPath = " + psQuote(target) + "; $s.IconLocation = " + psQuote(target + ",0") +
         "; $s.Description = " + psQuote(description) + "; $s.Save()";
}

void MigrateLegacyInstall(InstallSystem& sys) {
  auto exe = sys.executablePath();
  if (!exe) {
    base::log::printf("Legacy install cleanup skipped: {}", exe.error().text());
    return;
  }
  // A copy started from any other folder, such as a build directory, must not remove an installed
  // program.
  if (!sys.runningAsPackage() && !runningFromSetup(sys, *exe)) return;
  for (const auto& row : legacyInstalls) {
    auto loc = legacyInstallFromRegistry(sys, row);
    auto [removed, err] = removeLegacyInstall(sys, loc.install_dir, loc.start_menu_dir, *exe);
    for (const auto& path : removed) base::log::printf("Removed the old installer's {}", path);
    if (err) {
      base::log::printf("Legacy install cleanup of {} incomplete, will retry on the next start: {}", loc.install_dir,
                        err->text());
      // Skips the key deletion: the key may hold a custom install folder that the next start needs
      // in order to retry.
      continue;
    }
    if (!loc.key_found) continue;
    if (auto st = sys.deleteKey(InstallSystem::Hive::kCurrentUser, row.key); !st) {
      base::log::printf("Could not delete HKCU\\{}: {}", row.key, st.error().text());
    } else {
      base::log::printf("Removed the old installer's registry key HKCU\\{}", row.key);
    }
  }
}

void CreateDesktopShortcutOnce(InstallSystem& sys, const std::string& cache_dir) {
  if (!sys.runningAsPackage()) return;
  std::string marker = join(cache_dir, {"desktop-shortcut.created"});
  // The marker is tested, not the shortcut, so a user who deletes the shortcut doesn't get it
  // back.
  if (sys.stat(marker)) return;
  // The shortcut targets the execution alias, whose path stays the same across package updates,
  // while the package's own folder name contains the version.
  std::string alias = join(sys.env("LOCALAPPDATA"), {"Microsoft", "WindowsApps", "MorvaneZorurud.exe"});
  if (auto st = sys.stat(alias); !st) {
    base::log::printf("Desktop shortcut not created: the execution alias {} is missing ({})", alias, st.error().text());
    return;
  }
  std::string desktop = join(sys.env("USERPROFILE"), {"Desktop"});
  if (auto st = sys.stat(desktop); !st) {
    base::log::printf("Desktop shortcut not created: {}", st.error().text());
    return;
  }
  std::string shortcut = join(desktop, {"Morvane Zorurud.lnk"});
  auto run = sys.runPowerShell({"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                                desktopShortcutScript(shortcut, alias, "Morvane Zorurud")});
  if (!run.status) {
    base::log::printf("Desktop shortcut not created (will try again on the next start): {}: {}",
                      run.status.error().text(), run.output);
    // No marker is written on this path, so the next start runs the script again.
    return;
  }
  // Written after the script succeeds; the other order would block every retry after a failure. If
  // only the marker fails, the next start saves the same shortcut path again.
  if (auto st = sys.writeFile(marker, "created " + shortcut + "\n"); !st) {
    base::log::printf("Desktop shortcut created at {}, but its marker could not be written: {}", shortcut,
                      st.error().text());
    return;
  }
  base::log::printf("Desktop shortcut created at {}", shortcut);
}

void MigrateLegacyInstall() {
  LinuxInstallSystem sys;
  MigrateLegacyInstall(sys);
}

void CreateDesktopShortcutOnce() {
  LinuxInstallSystem sys;
  CreateDesktopShortcutOnce(sys, launcher::CacheDirectory());
}

// ---- Linux ----

base::Result<std::string> LinuxInstallSystem::executablePath() {
  // The error_code overload reports failure without throwing, so the caller can log it and skip
  // the cleanup.
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("readlink /proc/self/exe: " + ec.message());
  return p.string();
}

base::Status LinuxInstallSystem::deleteKey(Hive, const std::string& key) {
  return base::fail("cannot delete " + key + ": no registry on this platform");
}

base::Status LinuxInstallSystem::stat(const std::string& path) {
  struct stat st {};
  // Follows symbolic links, so a link whose target is gone is reported as missing.
  if (::stat(path.c_str(), &st) != 0) return base::fail(errnoError("stat", path));
  return {};
}

bool LinuxInstallSystem::isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Status LinuxInstallSystem::removeFile(const std::string& path) {
  // unlink doesn't remove directories, so a folder bearing one of the listed names yields an error
  // and stays.
  if (::unlink(path.c_str()) != 0) return base::fail(errnoError("remove", path));
  return {};
}

base::Status LinuxInstallSystem::removeDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return base::fail(errnoError("remove", path));
  return {};
}

base::Status LinuxInstallSystem::writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(errnoError("open", path));
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) return base::fail("write " + path + ": " + std::strerror(err));
  return {};
}

std::string LinuxInstallSystem::env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Unset and empty variables look the same to callers; building a std::string from a null pointer
  // would be undefined.
  return v ? v : "";
}

InstallSystem::RunResult LinuxInstallSystem::runPowerShell(const std::vector<std::string>&) {
  return {base::fail("powershell is not available on this platform"), ""};
}

}  // namespace mainapp
