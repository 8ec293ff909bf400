/*
 * Runs mount, resize and unmount on drive volumes by generating diskpart and PowerShell scripts
 * and passing them to a ScriptRunner. A request enters through mountManager, whose busy() marks
 * the drive ID and disk as taken, picks a mounter by format and clears the marks once the
 * operation returns. ntfsMounter first derives the disk number from the device name, then brings
 * the disk online, and either unlocks the existing volume or formats and encrypts a new one. On a
 * writable drive the root permissions come last, and if they fail the volume is locked again. The
 * mounter keeps no state between operations; its only lasting result is the Initialized flag of
 * the caller's drive.
 */
#include "vmcontrol/drives/mounter/mounter.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agentcore/files/fileops/errors.h"
#include "agentcore/logger/logger.h"
#include "agentcore/util/errors.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/security/security.h"
#include "platform/system/temp_file.h"

namespace vmcontrol::drives::mounter {
namespace {

namespace cr = util::commandrunner;
constexpr const char* kNotSupported = "not supported on this platform";
// Counts the retries after the first try, so a disk gets up to eleven tries with ten pauses
// between them, 100 seconds of waiting in all.
constexpr int kOnlineRetries = 10;
constexpr std::chrono::seconds kOnlinePause{10};

agentcore::logger::Logger& log() { return agentcore::logger::GetLogger(); }

Script diskpart(std::string text, bool logOnFailure = true) {
  return Script{"diskpart", "vmc-script-*", cr::kDiskpartInterpreter, std::move(text), {}, logOnFailure};
}
// PowerShell runs a script file only when its name ends in .ps1, hence a different pattern from
// diskpart's.
Script powershell(std::string text, std::vector<std::string> stdinLines = {}) {
  return Script{"powershell", "vmc-script-*.ps1", cr::kPowershellInterpreter, std::move(text),
                std::move(stdinLines), true};
}

// Replaces each occurrence of each secret. An empty secret has to be skipped because find("")
// matches at every position; this does occur, since to48DigitRecoveryKey gives "" for a short
// secret. The search resumes 10 characters on, the length of "[redacted]", so a secret such as
// "red" is not found again inside its own replacement, which would loop forever.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 10))
      text.replace(pos, s.size(), "[redacted]");
  }
  return text;
}

class commandScriptRunner : public ScriptRunner {
 public:
  explicit commandScriptRunner(std::shared_ptr<cr::IRunCommand> runner) : runner_(std::move(runner)) {}

  // Writes the text to a temporary file, runs the launcher on it and removes the file on every way
  // out. Secrets travel only in stdinLines, so whatever is logged or returned after a failed run
  // must pass through redact first.
  base::Status RunScript(const Script& script) override {
    auto wrap = [&](base::Error e) {
      return base::fail(base::Error::wrap(fmt::format("failed to run {} script", script.kind), std::move(e)));
    };
    auto file = platform::system::CreateTempFile("", script.pattern);
    if (!file)
      return base::fail(base::Error::wrap(fmt::format("failed to create temporary file for {} script", script.kind),
                                          std::move(file.error())));
    // Declared right after the file is created, so a failed write also closes and unlinks it. On
    // the normal path the unlink happens after the command has returned.
    struct Remove {
      platform::system::TempFile& f;
      ~Remove() {
        if (f.fd >= 0) ::close(f.fd);
        ::unlink(f.path.c_str());
      }
    } remove{*file};
    if (auto st = platform::system::WriteTempFile(*file, script.text); !st)
      return base::fail(base::Error::wrap(fmt::format("failed to write {} script to temporary file", script.kind),
                                          std::move(st.error())));
    ::close(file->fd);
    // Marks the descriptor as closed. Without this, Remove would close the same number again,
    // which by then may belong to a file another thread has opened.
    file->fd = -1;
    std::string command = script.launcher + " '" + file->path + "'";
    auto st = runner_->RunAndPassArgsOnRuntime(command, "", script.stdinLines);
    if (st) return {};
    if (script.logOnFailure) {
      // Both stay empty when the error is not a run error and so carries no captured output.
      std::string out, err;
      if (const auto* run = agentcore::util::AsRunError(st.error())) {
        out = std::string(base::as_text(run->Stdout));
        err = std::string(base::as_text(run->Stderr));
      }
      log().Error("{} script failed: {}\nSTDOUT:\n{}\nSTDERR:\n{}", script.kind,
                  redact(st.error().text(), script.stdinLines), redact(out, script.stdinLines),
                  redact(err, script.stdinLines));
    }
    // The run error's own text carries the captured output too.
    if (script.stdinLines.empty()) return wrap(std::move(st.error()));
    // The error is rebuilt from its redacted text, so callers get only the text here and not the
    // original cause. Scripts without standard input keep their cause through the branch above.
    return wrap(base::Error(redact(st.error().text(), script.stdinLines)));
  }

 private:
  std::shared_ptr<cr::IRunCommand> runner_;
};

// The "not-supported" code given here is what IsNotSupported tests and what makes bringOnline give
// up without waiting.
class unsupportedScriptRunner : public ScriptRunner {
 public:
  base::Status RunScript(const Script& script) override {
    return base::fail(base::Error::wrap(fmt::format("failed to run {} script", script.kind),
                                        base::Error(kNotSupported, "not-supported")));
  }
};

class realSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

ZR_DEFINE_CODED_ERROR(ErrDriveInUse, "drive-in-use", "Drive is being worked on by another request")

// The NTFS/BitLocker mounter; one per operation.
class ntfsMounter : public Mounter {
 public:
  ntfsMounter(MounterEnvironment& env, bool useRecoveryPassword) : env_(env), useRecoveryPassword_(useRecoveryPassword) {}

  // A drive not yet initialized takes the formatting path instead, so a wrong Initialized flag on
  // a drive that holds data would send it through initialize. The mount options are ignored.
  base::Status Mount(Drive& drive, const base::Bytes& secret, const std::map<std::string, std::string>&) override {
    // Checked before any script runs, so a name that gives no data disk changes nothing.
    TRY_ASSIGN(int disk, diskNumber(drive.DeviceName));
    if (!drive.Initialized) return initialize(drive, disk, secret);
    std::string letter = driveLetter(drive.MountPath);
    TRY(bringOnline(drive, disk, letter));
    std::string recovery = to48DigitRecoveryKey(secret);
    std::string password = base::base64_encode(secret);
    std::string word = readOnlyWord(drive);
    // Both scripts get the same two input lines, recovery key first and password second, whichever
    // is chosen. The recovery line is still sent when it is empty, which keeps the password in
    // second place.
    auto text = useRecoveryPassword_ ? mountUnlockRecoveryScript(disk, letter, word)
                                     : mountUnlockScript(disk, letter, word);
    if (auto st = env_.scripts->RunScript(powershell(text, {recovery, password})); !st)
      return base::fail(base::Error::wrapped_as(
          fmt::format("failed to unlock BitLocker volume: {}", st.error().text()), st.error()));
    // Clearing the recycle folder and setting permissions both write to the volume, so a read-only
    // drive is finished once unlocked.
    if (drive.ReadOnly) return {};
    clearRecycleBin(drive);
    return relockOnFailure(drive, setRootACL(drive));
  }

  base::Status Resize(Drive& drive) override {
    TRY_ASSIGN(int disk, diskNumber(drive.DeviceName));
    if (auto st = env_.scripts->RunScript(powershell(resizeVolumeScript(disk))); !st)
      return base::fail(
          base::Error::wrapped_as(fmt::format("failed to resize NTFS volume: {}", st.error().text()), st.error()));
    return {};
  }

  base::Status Unmount(Drive& drive) override {
    // The number itself is not used, as locking goes by mount point; the call only rejects a
    // device that names no data disk.
    TRY(diskNumber(drive.DeviceName));
    return lock(drive);
  }

 private:
  static std::string readOnlyWord(const Drive& d) { return d.ReadOnly ? "$True" : "$False"; }

  // Takes the mount point, "D:\" for "D:/", and not the bare letter the other scripts get.
  base::Status lock(Drive& drive) {
    if (auto st = env_.scripts->RunScript(powershell(lockCommand(mountPoint(drive.MountPath)))); !st)
      return base::fail(
          base::Error::wrapped_as(fmt::format("failed to lock BitLocker volume: {}", st.error().text()), st.error()));
    return {};
  }

  // A volume left unlocked after a failed mount or create would stay open
  // to anyone although the drive was never recorded.
  base::Status relockOnFailure(Drive& drive, base::Status st) {
    if (st) return st;
    // A failed lock is only logged, so the caller still sees the error that caused the mount or
    // create to fail.
    if (auto l = lock(drive); !l)
      log().Error("drive {}: failed to lock volume again: {}", drive.ID, l.error().text());
    return st;
  }

  // Frees the drive letter, then retries the online script until it succeeds or the retries run
  // out. The result of the letter removal is dropped and its failure not logged, so it never stops
  // a mount.
  base::Status bringOnline(const Drive& drive, int disk, const std::string& letter) {
    (void)env_.scripts->RunScript(diskpart(letterRemovalScript(letter), false));
    std::string script = diskOnlineScript(disk);
    for (int left = kOnlineRetries;; --left) {
      auto st = env_.scripts->RunScript(diskpart(script));
      if (st) return {};
      // This platform has no diskpart: waiting would not change that.
      if (left == 0 || st.error().has_code("not-supported"))
        return base::fail(base::Error::wrapped_as(
            fmt::format("failed to bring disk online: {}", st.error().text()), st.error()));
      log().Error("drive {}: failed to bring disk online, reattempting in {} ({} attempts remaining), error: {}",
                  drive.ID, "10s", left - 1, st.error().text());
      env_.sleeper->Sleep(kOnlinePause);
    }
  }

  // Formats the disk, turns on BitLocker and sets the root permissions, in that order. A read-only
  // drive is refused before the first script, so readOnlyWord gives "$False" further down.
  base::Status initialize(Drive& drive, int disk, const base::Bytes& secret) {
    if (drive.ReadOnly) return base::fail(agentcore::files::fileops::ErrDestReadOnly());
    std::string letter = driveLetter(drive.MountPath);
    std::string label = volumeLabel(drive.Name);
    TRY(bringOnline(drive, disk, letter));
    log().Debug("Initializing BitLocker volume");
    if (auto st = env_.scripts->RunScript(powershell(initializeVolumeScript(disk, letter, label, readOnlyWord(drive))));
        !st)
      return base::fail(base::Error::wrapped_as(
          fmt::format("failed to initialize BitLocker volume: {}", st.error().text()), st.error()));
    // Only the secret the chosen script needs is sent, unlike the unlock in Mount, which sends
    // both.
    auto enable = useRecoveryPassword_
                      ? powershell(enableBitLockerRecoveryScript(disk, letter), {to48DigitRecoveryKey(secret)})
                      : powershell(enableBitLockerPasswordScript(disk, letter), {base::base64_encode(secret)});
    if (auto st = env_.scripts->RunScript(enable); !st)
      return base::fail(base::Error::wrapped_as(
          fmt::format("failed to enable BitLocker volume: {}", st.error().text()), st.error()));
    // The flag stays true only if the permissions are set as well. After any failure here it is
    // false, and the next Mount with this record starts over with formatting.
    drive.Initialized = true;
    auto st = setRootACL(drive);
    if (!st) drive.Initialized = false;
    return relockOnFailure(drive, std::move(st));
  }

  // Best effort: an unmapped path or a missing folder is skipped silently, and a failed removal is
  // logged without failing the mount.
  void clearRecycleBin(const Drive& drive) {
    auto root = env_.mapper.ToHost(drive.MountPath);
    if (!root) return;
    std::filesystem::path bin = std::filesystem::path(*root) / "$Recycle.bin";
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present; remove_all
    // then deletes the link itself and not its target.
    if (!std::filesystem::exists(std::filesystem::symlink_status(bin, ec))) return;
    std::filesystem::remove_all(bin, ec);
    if (ec) log().Error("failed to clear recycle bin at '{}': {}", bin.string(), ec.message());
  }

  // The order matters: the first call replaces the existing entries with full access for
  // Administrator and SYSTEM and protects the folder, and the second adds read access for Users.
  // Swapped, the replacement would wipe out the Users entry.
  base::Status setRootACL(const Drive& drive) {
    if (!env_.setFilePermissions) return base::fail(kNotSupported);
    std::string mp = mountPoint(drive.MountPath);
    namespace sec = platform::security;
    TRY(env_.setFilePermissions("Administrator", {"Administrator", "NT AUTHORITY\\SYSTEM"}, {}, sec::GENERIC_ALL, mp,
                                sec::SET_ACCESS, 1, true));
    return env_.setFilePermissions("Administrator", {}, {"BUILTIN\\Users"}, 0x80000000u /* GENERIC_READ */, mp,
                                   sec::GRANT_ACCESS, 0, false);
  }

  MounterEnvironment& env_;
  bool useRecoveryPassword_;
};

class mountManager : public drivemanager::MountManager {
 public:
  mountManager(MounterEnvironment env, std::map<std::string, std::shared_ptr<Mounter>> formatToMounter)
      : formatToMounter_(std::move(formatToMounter)), env_(std::move(env)) {
    // Scripts and sleeper get defaults so the mounter can use them unchecked. setFilePermissions
    // gets none, and without it setRootACL fails.
    if (!env_.scripts) env_.scripts = UnsupportedScriptRunner();
    if (!env_.sleeper) env_.sleeper = RealSleeper();
  }

  base::Status Mount(Drive& drive, const base::msgpack::Value& secret,
                     const std::map<std::string, std::string>& options) override {
    // The secret is unpacked inside busy, so a drive in use is reported before a malformed secret.
    return busy(drive, [&](Mounter& m) -> base::Status {
      auto bytes = agentcore::connection::ExtractBytes(secret);
      if (!bytes)
        return base::fail(base::Error::wrapped_as(
            fmt::format("failed to extract secret bytes: {}", bytes.error().text()), bytes.error()));
      return m.Mount(drive, *bytes, options);
    });
  }
  base::Status Resize(Drive& drive) override {
    return busy(drive, [&](Mounter& m) { return m.Resize(drive); });
  }
  base::Status Unmount(Drive& drive) override {
    return busy(drive, [&](Mounter& m) { return m.Unmount(drive); });
  }

 private:
  // Runs op with the drive's ID and disk marked as taken. A second request for either fails at
  // once with ErrDriveInUse instead of waiting.
  template <class F>
  base::Status busy(Drive& drive, F&& op) {
    // A bad device name is not an error yet: the key is left empty and only the ID is guarded. A
    // mounter registered for a format may accept such a name, while ntfsMounter rejects it itself.
    auto disk = diskNumber(drive.DeviceName);
    std::string diskKey = disk ? std::to_string(*disk) : "";
    {
      base::MutexLock lock(mu_);
      // Two IDs naming one disk would run their scripts over each other.
      if (workingOnDrive_[drive.ID] || (!diskKey.empty() && busyDisks_.contains(diskKey)))
        return base::fail(ErrDriveInUse());
      workingOnDrive_[drive.ID] = true;
      if (!diskKey.empty()) busyDisks_.insert(diskKey);
    }
    // Clears both marks on every return from op. It holds a reference to drive.ID, so a mounter
    // must not change the ID during an operation, or the wrong mark would be cleared.
    struct Clear {
      mountManager& m;
      const std::string& id;
      const std::string& disk;
      ~Clear() {
        base::MutexLock lock(m.mu_);
        if (!disk.empty()) m.busyDisks_.erase(disk);
        if (!m.workingOnDrive_[id])
          log().Error("Failed to unlock drive {}: {}", id, fmt::format("tried to unlock already unlocked drive {}", id));
        m.workingOnDrive_[id] = false;
      }
    } clear{*this, drive.ID, diskKey};
    auto it = formatToMounter_.find(drive.Format);
    if (it != formatToMounter_.end()) return op(*it->second);
    // Built for each call on the stack; it refers to env_, which belongs to the manager and
    // outlives it. False selects the password scripts.
    ntfsMounter ntfs(env_, false);
    return op(ntfs);
  }

  std::map<std::string, std::shared_ptr<Mounter>> formatToMounter_;
  MounterEnvironment env_;
  base::Mutex mu_;
  // Keyed by drive ID and true while an operation runs; a finished drive keeps its entry, set to
  // false.
  std::map<std::string, bool> workingOnDrive_ GUARDED_BY(mu_);
  // Holds disk numbers as text and not device names, so "sda" and "xvdb", which both give disk 1,
  // exclude each other.
  std::set<std::string> busyDisks_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<ScriptRunner> CommandScriptRunner(std::shared_ptr<cr::IRunCommand> runner) {
  return std::make_shared<commandScriptRunner>(std::move(runner));
}
std::shared_ptr<ScriptRunner> UnsupportedScriptRunner() { return std::make_shared<unsupportedScriptRunner>(); }
bool IsNotSupported(const base::Error& err) { return err.has_code("not-supported"); }
std::shared_ptr<Sleeper> RealSleeper() { return std::make_shared<realSleeper>(); }

std::shared_ptr<drivemanager::MountManager> NewMountManager(
    MounterEnvironment env, std::map<std::string, std::shared_ptr<Mounter>> formatToMounter) {
  return std::make_shared<mountManager>(std::move(env), std::move(formatToMounter));
}

base::Result<int> diskNumber(const std::string& deviceName) {
  // Disk 0 is the system disk: never a drive's volume.
  int n = deviceName.empty() || deviceName.back() < 'a' || deviceName.back() > 'z' ? 0 : deviceName.back() - 'a';
  // "sdb" gives 1 from its last letter and 1 for the leading 's', so disk 2; "sda" gives 1 and
  // "xvdb" gives 1. "xvda" stays at 0 and fails below, as does "nvme1n1", which does not end in a
  // letter. The test for 'a' keeps a name starting with 's' but with no valid last letter from
  // being raised to disk 1.
  if (n > 0 || (!deviceName.empty() && deviceName.back() == 'a')) n += deviceName.front() == 's' ? 1 : 0;
  if (n == 0) return base::fail(fmt::format("device {} names no data disk", base::quote(deviceName)));
  return n;
}

std::string driveLetter(const std::string& mountPath) {
  // Slashes are turned first so that one loop can strip any mix of trailing separators and colons:
  // "D:/" becomes "D:\", then "D:", then "D".
  std::string s = mountPath;
  for (auto& c : s)
    if (c == '/') c = '\\';
  while (!s.empty() && (s.back() == ':' || s.back() == '\\')) s.pop_back();
  return s;
}

std::string mountPoint(const std::string& mountPath) {
  std::string s = mountPath;
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string volumeLabel(const std::string& name) {
  std::string s;
  for (char c : name)
    if (c != '\t' && c != '\0' && c != '"') s += c;
  if (s.size() <= 32) return s;
  // s[cut] is the first byte to be dropped. If it is a continuation byte, the cut moves back to
  // the start of that character: 31 ASCII letters followed by a two-byte character make 33 bytes,
  // s[32] is its second byte, and the label ends up 31 bytes long.
  size_t cut = 32;
  // Never end inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace vmcontrol::drives::mounter
