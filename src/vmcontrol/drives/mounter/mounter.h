// Volumes of agent drives: the mount manager and the NTFS/BitLocker mounter.
//
// The mount manager lets one operation at a time work on a drive ID and on
// a disk, and hands the work to the mounter registered for the drive's
// format, else to the NTFS/BitLocker mounter. That mounter drives diskpart
// and PowerShell scripts through a ScriptRunner: the script files hold
// everything but the passwords, which reach the process on its standard
// input. On this platform the agent's runner answers every script with
// "not supported on this platform".
//
// Threading: operations on different drives and disks run in parallel on
// their callers' threads; one lock guards the busy marks, never a script.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "vmcontrol/drives/drive.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/util/commandrunner/commandrunner.h"

namespace vmcontrol::drives::mounter {

using drives::Drive;

// A per-format mounter.
class Mounter {
 public:
  virtual ~Mounter() = default;
  virtual base::Status Mount(Drive& drive, const base::Bytes& secret,
                             const std::map<std::string, std::string>& mountOptions) = 0;
  virtual base::Status Resize(Drive& drive) = 0;
  virtual base::Status Unmount(Drive& drive) = 0;
};

// One script run: the text goes to a new temporary file named by pattern,
// the launcher runs with the file's path appended, stdinLines are fed to
// its standard input, and a failure is returned as "failed to run <kind>
// script: <cause>".
struct Script {
  std::string kind;     // "diskpart" or "powershell"
  std::string pattern;  // "vmc-script-*" or "vmc-script-*.ps1"
  std::string launcher;
  std::string text;
  std::vector<std::string> stdinLines;  // secrets; never written to the file
  bool logOnFailure = true;
};

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  virtual base::Status RunScript(const Script& script) = 0;
};
// Over a command runner, by the script-file rules of the agent's runner; a
// failure's captured output is logged with every standard-input line
// shown as "[redacted]".
std::shared_ptr<ScriptRunner> CommandScriptRunner(std::shared_ptr<util::commandrunner::IRunCommand> runner);
// This platform's runner: "not supported on this platform" for every script.
std::shared_ptr<ScriptRunner> UnsupportedScriptRunner();
// True for the error UnsupportedScriptRunner gives (or one wrapping it).
bool IsNotSupported(const base::Error& err);

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};
std::shared_ptr<Sleeper> RealSleeper();

// The Windows security call on a folder: owner account, user accounts,
// group names, access mask, path, access mode, protection (1 protected,
// 2 unprotected, 0 neither), replace.
using SetFilePermissionsFn = std::function<base::Status(
    const std::string& owner, const std::vector<std::string>& users, const std::vector<std::string>& groups,
    uint32_t mask, const std::string& path, uint32_t mode, int protection, bool replace)>;

struct MounterEnvironment {
  std::shared_ptr<ScriptRunner> scripts;  // UnsupportedScriptRunner() when absent
  std::shared_ptr<Sleeper> sleeper;       // RealSleeper() when absent
  SetFilePermissionsFn setFilePermissions;
  // Folder operations at the volume root (the recycle folder): the host
  // folder of a mount path.
  platform::paths::HostPathMapper mapper = platform::paths::HostPathMapper::Default();
};

// The mount manager over the mounters registered by format (none in the
// agent).
std::shared_ptr<drivemanager::MountManager> NewMountManager(MounterEnvironment env,
                                                            std::map<std::string, std::shared_ptr<Mounter>>
                                                                formatToMounter = {});

// ---- derived values and script texts ----

// The disk number of a device name: its last character minus 'a', plus one
// when it starts with 's'. A name that is empty, does not end in a-z or
// gives disk 0 fails with "device \"<name>\" names no data disk".
base::Result<int> diskNumber(const std::string& deviceName);
// "D:/" gives "D".
std::string driveLetter(const std::string& mountPath);
// "D:/" gives "D:\".
std::string mountPoint(const std::string& mountPath);
// Tabs, NULs and double quotes dropped, then cut to at most 32 bytes on a
// character boundary.
std::string volumeLabel(const std::string& name);
// The 48-digit recovery password; "" (and a logged error) under 16 bytes.
std::string to48DigitRecoveryKey(const base::Bytes& secret);

std::string diskOnlineScript(int diskNum);
std::string letterRemovalScript(const std::string& letter);
std::string initializeVolumeScript(int diskNum, const std::string& letter, const std::string& label,
                                   const std::string& readOnlyWord);
std::string enableBitLockerPasswordScript(int diskNum, const std::string& letter);
std::string enableBitLockerRecoveryScript(int diskNum, const std::string& letter);
std::string mountUnlockScript(int diskNum, const std::string& letter, const std::string& readOnlyWord);
std::string mountUnlockRecoveryScript(int diskNum, const std::string& letter, const std::string& readOnlyWord);
std::string lockCommand(const std::string& mountPoint);
std::string resizeVolumeScript(int diskNum);

}  // namespace vmcontrol::drives::mounter
