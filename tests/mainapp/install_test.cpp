/*
 * Runs the removal of an older install and the creation of the desktop shortcut against a computer
 * that exists only in memory. A test fills the fake with folders, files and registry keys, calls
 * one of the functions and then looks at what is left, what was asked of PowerShell and what was
 * logged. Removals really change the fake's state, so an order that would fail on a disk, such as
 * a folder before its files, fails here too. Errors are brought about by locking a file or by
 * setting the result PowerShell gives.
 */
#include "mainapp/install.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "mainapp/main_fixture.h"

namespace mainapp {
namespace {

using testing::LogCapture;
using Hive = InstallSystem::Hive;

// An in-memory computer: files and folders, registry keys, environment.
class FakeInstall : public InstallSystem {
 public:
  // One-letter roots keep the expected paths short and show which variable a path was built from.
  FakeInstall() {
    env_ = {{"LOCALAPPDATA", "/L"}, {"APPDATA", "/R"}, {"USERPROFILE", "/U"}};
    dirs_ = {"/L", "/R", "/U"};
  }

  std::string exe = "/Program/MorvaneZorurud.exe";
  bool packaged = false;
  // A key with no values still exists, so tests write an empty map to create one. The empty name
  // stands for the key's default value.
  std::map<std::pair<Hive, std::string>, std::map<std::string, std::string>> keys;
  // A locked path can be seen but not removed, like a program file in use.
  std::set<std::string> files, locked;
  std::vector<std::string> deleted_keys;
  std::vector<std::vector<std::string>> powershell;
  base::Status powershell_result;

  void dir(const std::string& d) { dirs_.insert(d); }

  base::Result<std::string> executablePath() override { return exe; }
  bool runningAsPackage() override { return packaged; }
  bool openKey(Hive h, const std::string& k) override { return keys.count({h, k}) > 0; }
  std::optional<std::string> readString(Hive h, const std::string& k, const std::string& name) override {
    auto it = keys.find({h, k});
    if (it == keys.end() || !it->second.count(name)) return std::nullopt;
    return it->second.at(name);
  }
  base::Status deleteKey(Hive h, const std::string& k) override {
    // The call is recorded even if the key is absent, so an empty list proves that no deletion was
    // tried.
    deleted_keys.push_back(k);
    keys.erase({h, k});
    return {};
  }
  base::Status stat(const std::string& p) override {
    if (files.count(p) || dirs_.count(p)) return {};
    // This text turns up word for word in an expected log line.
    return base::fail("stat " + p + ": no such file or directory");
  }
  bool isDirectory(const std::string& p) override { return dirs_.count(p) > 0; }
  // Removing a file that is not there succeeds; only a locked one fails.
  base::Status removeFile(const std::string& p) override {
    if (locked.count(p)) return base::fail("remove " + p + ": the file is in use");
    files.erase(p);
    return {};
  }
  // Refuses while a file lies anywhere below the folder. The added slash keeps a neighbour whose
  // name merely starts the same from counting. Empty subfolders are not looked for.
  base::Status removeDirectory(const std::string& p) override {
    for (const auto& f : files)
      if (f.starts_with(p + "/")) return base::fail("remove " + p + ": directory not empty");
    dirs_.erase(p);
    return {};
  }
  base::Status writeFile(const std::string& p, const std::string& content) override {
    // The new file also joins the file set, so a later stat finds it. This is how a marker written
    // in one call can stop the next.
    files.insert(p);
    written[p] = content;
    return {};
  }
  // An unset variable reads as an empty string.
  std::string env(const std::string& name) override { return env_.count(name) ? env_[name] : ""; }
  RunResult runPowerShell(const std::vector<std::string>& args) override {
    // Failed runs are recorded too, so the length of this list is the number of attempts.
    powershell.push_back(args);
    return {powershell_result, powershell_result ? "" : "Access denied."};
  }

  std::map<std::string, std::string> written;

 private:
  std::map<std::string, std::string> env_;
  std::set<std::string> dirs_;
};

const std::string kStableKey = "Software\\Morvane Zorurud";
const std::string kSetupKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane Zorurud";

// Lays out the program folder and the Start menu folder but no registry key. Each test decides
// whether there is a key and what it says.
void addStableInstall(FakeInstall& sys, const std::string& folder) {
  sys.dir(folder);
  sys.files.insert(folder + "/MorvaneZorurud.exe");
  sys.files.insert(folder + "/uninstaller.exe");
  std::string menu = "/R/Microsoft/Windows/Start Menu/Programs/Morvane Zorurud";
  sys.dir(menu);
  sys.files.insert(menu + "/Morvane Zorurud.lnk");
  sys.files.insert(menu + "/Uninstall.lnk");
}

// The program is neither packaged nor named by a setup key, so both functions have to leave the
// old install alone although its folder and key are there to be found.
TEST(InstallTest, NothingHappensOutsideAPackageOrTheSetupsFolder) {
  LogCapture log;
  FakeInstall sys;
  addStableInstall(sys, "/L/Morvane-Zorurud");
  sys.keys[{Hive::kCurrentUser, kStableKey}] = {};
  auto files = sys.files;
  MigrateLegacyInstall(sys);
  CreateDesktopShortcutOnce(sys, "/cache");
  EXPECT_EQ(sys.files, files);
  EXPECT_TRUE(sys.deleted_keys.empty());
  EXPECT_TRUE(sys.powershell.empty());
  // Looks for two phrases only, so unrelated log lines do no harm.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("old installer"), std::string::npos) << line;
    EXPECT_EQ(line.find("Desktop shortcut"), std::string::npos) << line;
  }
}

TEST(InstallTest, PackagedProgramRemovesTheOldStableInstall) {
  LogCapture log;
  FakeInstall sys;
  sys.packaged = true;
  addStableInstall(sys, "/Old/Place");
  // The default value names a folder outside the usual place, so the files can only be found by
  // reading the key.
  sys.keys[{Hive::kCurrentUser, kStableKey}] = {{"", "/Old/Place"}, {"Start Menu Folder", "Morvane Zorurud"}};
  MigrateLegacyInstall(sys);
  EXPECT_TRUE(sys.files.empty());
  EXPECT_EQ(sys.deleted_keys, (std::vector<std::string>{kStableKey}));
  const std::string menu = "/R/Microsoft/Windows/Start Menu/Programs/Morvane Zorurud";
  std::vector<std::string> removals;  // other tests' background work may log too
  for (const auto& line : log.lines())
    if (line.starts_with("Removed")) removals.push_back(line);
  // The order matters as much as the content: files before the folder that holds them, and the
  // registry key last. While anything is left the key has to stay, since it tells the next start
  // where to look.
  EXPECT_EQ(removals, (std::vector<std::string>{
                             "Removed the old installer's /Old/Place/MorvaneZorurud.exe",
                             "Removed the old installer's /Old/Place/uninstaller.exe",
                             "Removed the old installer's /Old/Place",
                             "Removed the old installer's " + menu + "/Morvane Zorurud.lnk",
                             "Removed the old installer's " + menu + "/Uninstall.lnk",
                             "Removed the old installer's " + menu,
                             "Removed the old installer's registry key HKCU\\Software\\Morvane Zorurud",
                         }));
}

TEST(InstallTest, LockedFileKeepsTheKeyForTheNextStart) {
  LogCapture log;
  FakeInstall sys;
  sys.packaged = true;
  addStableInstall(sys, "/L/Morvane-Zorurud");
  sys.locked.insert("/L/Morvane-Zorurud/MorvaneZorurud.exe");
  // The key names no folder, so the clean-up falls back to the one under LOCALAPPDATA.
  sys.keys[{Hive::kCurrentUser, kStableKey}] = {};
  MigrateLegacyInstall(sys);
  // One locked file does not end the clean-up: the uninstaller and both shortcuts are gone.
  EXPECT_EQ(sys.files, (std::set<std::string>{"/L/Morvane-Zorurud/MorvaneZorurud.exe"}));
  EXPECT_TRUE(sys.isDirectory("/L/Morvane-Zorurud"));
  EXPECT_TRUE(sys.deleted_keys.empty());
  EXPECT_TRUE(log.contains("Legacy install cleanup of /L/Morvane-Zorurud incomplete, will retry on the next start: "
                           "remove /L/Morvane-Zorurud/MorvaneZorurud.exe: the file is in use"));
}

// The usual folder is looked at even when no key points to it, and then there is no key to delete.
TEST(InstallTest, FolderWithoutKeyIsStillCleaned) {
  FakeInstall sys;
  sys.packaged = true;
  addStableInstall(sys, "/L/Morvane-Zorurud");
  MigrateLegacyInstall(sys);
  EXPECT_TRUE(sys.files.empty());
  EXPECT_TRUE(sys.deleted_keys.empty());
}

TEST(InstallTest, NeverRemovesTheFolderItRunsFrom) {
  LogCapture log;
  FakeInstall sys;
  sys.exe = "/L/Morvane-Zorurud/MorvaneZorurud.exe";
  // The same folder in lower case and with a slash at the end. It still has to be recognised as
  // the one the program runs from.
  sys.keys[{Hive::kLocalMachine, kSetupKey}] = {{"InstallLocation", "/l/morvane-zorurud/"}};
  addStableInstall(sys, "/L/Morvane-Zorurud");
  sys.keys[{Hive::kCurrentUser, kStableKey}] = {};
  auto files = sys.files;
  EXPECT_TRUE(runningFromSetup(sys, sys.exe));
  MigrateLegacyInstall(sys);
  // Here the old install and the new one share a folder, so removing anything would take the
  // running program's own files.
  EXPECT_EQ(sys.files, files);  // neither its files nor its shortcuts
  EXPECT_TRUE(sys.deleted_keys.empty());
  // The fake has no such error text, so the refusal comes from the clean-up itself, before any
  // removal is tried.
  EXPECT_TRUE(log.contains("Legacy install cleanup of /L/Morvane-Zorurud incomplete, will retry on the next start: "
                           "remove /L/Morvane-Zorurud: permission denied"));
}

TEST(InstallTest, DesktopShortcutOnce) {
  LogCapture log;
  FakeInstall sys;
  sys.packaged = true;
  sys.dir("/U/Desktop");
  const std::string alias = "/L/Microsoft/WindowsApps/MorvaneZorurud.exe";

  // First start: the alias is missing, so a shortcut would point at nothing and PowerShell is not
  // run.
  CreateDesktopShortcutOnce(sys, "/cache");
  EXPECT_TRUE(sys.powershell.empty());
  EXPECT_TRUE(log.contains("Desktop shortcut not created: the execution alias " + alias +
                           " is missing (stat " + alias + ": no such file or directory)"));

  sys.files.insert(alias);
  // Second start: the alias is there but PowerShell fails. No marker may be written, or the
  // shortcut would never be tried again.
  sys.powershell_result = base::fail("exit status 1");
  CreateDesktopShortcutOnce(sys, "/cache");
  EXPECT_FALSE(sys.written.count("/cache/desktop-shortcut.created"));
  EXPECT_TRUE(log.contains("Desktop shortcut not created (will try again on the next start): exit status 1: Access denied."));

  sys.powershell_result = {};
  CreateDesktopShortcutOnce(sys, "/cache");
  // Two runs for three starts, since the first one stopped before PowerShell.
  ASSERT_EQ(sys.powershell.size(), 2u);
  EXPECT_EQ(sys.powershell.back(),
            (std::vector<std::string>{
                "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('/U/Desktop/Morvane Zorurud.lnk'); "
                "$s.TargetPath = '" + alias + "'; $s.IconLocation = '" + alias + ",0'; "
                "$s.Description = 'Morvane Zorurud'; $s.Save()"}));
  // The marker is written only after success and says which shortcut was made.
  EXPECT_EQ(sys.written["/cache/desktop-shortcut.created"], "created /U/Desktop/Morvane Zorurud.lnk\n");
  EXPECT_TRUE(log.contains("Desktop shortcut created at /U/Desktop/Morvane Zorurud.lnk"));

  CreateDesktopShortcutOnce(sys, "/cache");  // the marker stops it
  EXPECT_EQ(sys.powershell.size(), 2u);
}

// In a PowerShell string in single quotes, two quotes in a row stand for one. Left single, the
// quote in this path would end the string early and the rest would be read as code.
TEST(InstallTest, ScriptQuotesSingleQuotes) {
  EXPECT_EQ(desktopShortcutScript("C:\\Users\\o'brien\\Desktop\\x.lnk", "t", "d"),
            "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\o''brien\\Desktop\\x.lnk'); "
            "$s.TargetPath = 't'; $s.IconLocation = 't,0'; $s.Description = 'd'; $s.Save()");
}

TEST(InstallTest, SameDirIgnoresCaseAndSpelling) {
  // Both spellings come down to /a/b/c once the dot, the last slash and the case are set aside.
  EXPECT_TRUE(sameDir("/a/B/./c/", "/A/b/c"));
  EXPECT_TRUE(sameDir("/a/x/../b", "/a/b"));
  // Whole paths are compared, so a folder whose name only begins the same is another folder.
  EXPECT_FALSE(sameDir("/a/b", "/a/bc"));
}

}  // namespace
}  // namespace mainapp
