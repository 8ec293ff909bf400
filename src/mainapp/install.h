// Install integration: removing what the old installer left behind, and a
// desktop shortcut for the packaged program. Both only log their failures.
//
// The logic runs against InstallSystem. On Linux there is no registry, no
// package identity and no PowerShell, so neither step does anything there.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mainapp {

class InstallSystem {
 public:
  enum class Hive { kCurrentUser, kLocalMachine };
  struct RunResult {
    base::Status status;
    std::string output;  // standard output and error together
  };

  virtual ~InstallSystem() = default;
  virtual base::Result<std::string> executablePath() = 0;
  virtual bool runningAsPackage() = 0;
  // Whether the key opens for reading values.
  virtual bool openKey(Hive hive, const std::string& key) = 0;
  // A text value of the key ("" names the default value); nullopt when the
  // key or value is missing or not text.
  virtual std::optional<std::string> readString(Hive hive, const std::string& key, const std::string& name) = 0;
  // Deletes a key without subkeys.
  virtual base::Status deleteKey(Hive hive, const std::string& key) = 0;
  // "stat <path>: <reason>" when the path cannot be looked at.
  virtual base::Status stat(const std::string& path) = 0;
  virtual bool isDirectory(const std::string& path) = 0;
  virtual base::Status removeFile(const std::string& path) = 0;
  // Succeeds only for an empty folder.
  virtual base::Status removeDirectory(const std::string& path) = 0;
  virtual base::Status writeFile(const std::string& path, const std::string& content) = 0;
  virtual std::string env(const std::string& name) = 0;
  virtual RunResult runPowerShell(const std::vector<std::string>& args) = 0;
};

// The Linux system: real files and environment; no registry, package or
// PowerShell.
class LinuxInstallSystem : public InstallSystem {
 public:
  base::Result<std::string> executablePath() override;
  bool runningAsPackage() override { return false; }
  bool openKey(Hive, const std::string&) override { return false; }
  std::optional<std::string> readString(Hive, const std::string&, const std::string&) override { return std::nullopt; }
  base::Status deleteKey(Hive, const std::string& key) override;
  base::Status stat(const std::string& path) override;
  bool isDirectory(const std::string& path) override;
  base::Status removeFile(const std::string& path) override;
  base::Status removeDirectory(const std::string& path) override;
  base::Status writeFile(const std::string& path, const std::string& content) override;
  std::string env(const std::string& name) override;
  RunResult runPowerShell(const std::vector<std::string>& args) override;
};

struct LegacyInstall {
  const char* key;          // under HKEY_CURRENT_USER
  const char* folder;       // under %LOCALAPPDATA%
  const char* start_menu;   // under the Start menu's Programs folder
};
extern const LegacyInstall legacyInstalls[2];

struct LegacyLocation {
  std::string install_dir;
  std::string start_menu_dir;
  bool key_found = false;
};

bool sameDir(const std::string& a, const std::string& b);
bool runningFromSetup(InstallSystem& sys, const std::string& exe);
LegacyLocation legacyInstallFromRegistry(InstallSystem& sys, const LegacyInstall& row);
// The removed paths in order, and the first error.
std::pair<std::vector<std::string>, std::optional<base::Error>> removeLegacyInstall(InstallSystem& sys,
                                                                                    const std::string& install_dir,
                                                                                    const std::string& start_menu_dir,
                                                                                    const std::string& exe);
std::string desktopShortcutScript(const std::string& shortcut, const std::string& target,
                                  const std::string& description);

void MigrateLegacyInstall(InstallSystem& sys);
void CreateDesktopShortcutOnce(InstallSystem& sys, const std::string& cache_dir);
// With the Linux system and the launcher's cache folder.
void MigrateLegacyInstall();
void CreateDesktopShortcutOnce();

}  // namespace mainapp
