// mounter-probe: runs the mount manager and the drive manager over an
// in-memory store and a recording script runner, and prints every script
// it would run.
//
//   mounter-probe recovery-key HEX
//   mounter-probe disk-number DEV
//   mounter-probe create|attach|detach|resize --id ID --device DEV [--name N] [--readonly]
//       [--secret-hex HEX] [--preferred-slot N] [--stored-disks N,..]
//       [--fail online|letter|initialize|enable|unlock|lock|resize]
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json_record.h"
#include "base/text.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/drives/mounter/mounter.h"
#include "vmcontrol/drives/mounter/script_fakes.h"
#include "vmcontrol/storage/manager_stores.h"
#include "vmcontrol/storage/store.h"

namespace {

using namespace vmcontrol;

class PrintingScripts : public testing::RecordingScripts {
 public:
  base::Status RunScript(const drives::mounter::Script& s) override {
    // Prints before delegating, so a script that is set to fail still appears. For standard input
    // just the number of lines is shown, which keeps passwords out of the output.
    std::cout << "=== " << s.kind << " " << s.pattern << " stdin=" << s.stdinLines.size() << "\n" << s.text << "\n";
    return RecordingScripts::RunScript(s);
  }
};

// Bringing a disk online is retried with a pause between tries; without this, `--fail online`
// would sit through all of those pauses.
class NoSleep : public drives::mounter::Sleeper {
 public:
  void Sleep(std::chrono::milliseconds) override {}
};

int usage() {
  std::cerr << "usage: mounter-probe recovery-key HEX | disk-number DEV | "
               "create|attach|detach|resize --id ID --device DEV [options]\n";
  return 2;
}

int run(const std::string& kind, const std::vector<std::string>& args) {
  drives::drivemanager::AttachDriveParams p;
  std::vector<int64_t> stored;
  std::string fail;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` past the value, so the loop does not take it for the next option. An option at the
    // very end gets an empty value.
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
    if (a == "--id")
      p.ID = value();
    else if (a == "--device")
      p.DeviceName = value();
    else if (a == "--name")
      p.Name = value();
    else if (a == "--readonly")
      p.ReadOnly = true;
    else if (a == "--secret-hex") {
      auto b = base::hex_decode(value());
      if (!b) return usage();
      p.Secret = base::msgpack::Value::bin(base::as_text(*b));
    } else if (a == "--preferred-slot")
      p.PreferredSlot = std::stoll(value());
    else if (a == "--stored-disks") {
      // Empty pieces are skipped, so `1,,2` seeds disks 1 and 2.
      for (const auto& n : base::split(value(), ','))
        if (!n.empty()) stored.push_back(std::stoll(n));
    } else if (a == "--fail")
      fail = value();
    else
      return usage();
  }
  // Both databases live in memory, so each run of the program starts with no drives.
  auto store = storage::MakeStoreForZorurud("file:probepersist?mode=memory&cache=shared",
                                            "file:probemain?mode=memory&cache=shared", nullptr);
  if (!store) {
    std::cout << "error: " << store.error().text() << "\n";
    return 1;
  }
  for (auto n : stored) {
    drives::Drive d;
    d.ID = "disk-" + std::to_string(n);
    d.DiskNum = n;
    // A disk number that has no drive letter, such as 30, gets the folder-like path `disk-30/`
    // instead.
    d.MountPath = drives::getMountPath(n).value_or("disk-" + std::to_string(n) + "/");
    d.DeviceName = "stored-" + std::to_string(n);
    d.DriveType = "native";
    (void)(*store)->PutDrive(d);
  }
  auto scripts = std::make_shared<PrintingScripts>();
  // Turns the step name from the command line into a piece of that step's script text, which is
  // what the recording runner matches against.
  if (!fail.empty()) scripts->failing = {testing::templateMarker(fail)};
  drives::mounter::MounterEnvironment env;
  env.scripts = scripts;
  env.sleeper = std::make_shared<NoSleep>();
  // Reports success without touching access rights, so a mount can run to its end on any host.
  env.setFilePermissions = [](const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
                              uint32_t, const std::string&, uint32_t, int, bool) -> base::Status { return {}; };
  auto dm = drives::drivemanager::NewDriveManager(storage::StoreDrives(*store), drives::mounter::NewMountManager(env),
                                                  storage::StoreGroups(*store), {}, {});
  if (kind == "create" || kind == "attach") {
    // This flag is the whole difference between the two: a drive not yet initialized is formatted
    // and encrypted, an initialized one is unlocked.
    p.Initialized = kind == "attach";
    auto d = dm->AttachDrive(p);
    if (!d) {
      std::cout << "error: " << d.error().text() << "\n";
      return 1;
    }
    std::cout << "drive: " << base::json::encode_text(**d) << "\n";
    return 0;
  }
  // The manager refuses an ID it doesn't know, so the drive is created and added first. AddDrive
  // mounts nothing, so no script is printed for this step. With `--stored-disks 1,2` and no
  // preferred slot the drive gets disk 3.
  auto all = (*store)->GetDrives();
  auto d = drives::CreateDrive(
      p.ID, p.DeviceName, p.Name, p.Format,
      drives::drivemanager::chooseDiskNum(all ? *all : std::vector<drives::Drive>{}, p.PreferredSlot), p.ReadOnly, true,
      "", {}, {}, false);
  base::Status st = d ? dm->AddDrive(*d) : base::Status(base::fail(d.error()));
  // Runs only once the drive is registered; otherwise the error from creating or adding it is the
  // one reported below.
  if (st) st = kind == "detach" ? dm->DetachDrive({p.ID}) : dm->ResizeDrive(p);
  if (!st) {
    std::cout << "error: " << st.error().text() << "\n";
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string kind = args[0];
  // With the operation name removed, the size checks below count its arguments alone.
  args.erase(args.begin());
  if (kind == "recovery-key" && args.size() == 1) {
    auto b = base::hex_decode(args[0]);
    if (!b) return usage();
    std::cout << drives::mounter::to48DigitRecoveryKey(*b) << "\n";
    return 0;
  }
  if (kind == "disk-number" && args.size() == 1) {
    auto n = drives::mounter::diskNumber(args[0]);
    if (!n) {
      std::cout << "error: " << n.error().text() << "\n";
      return 1;
    }
    std::cout << *n << "\n";
    return 0;
  }
  if (kind == "create" || kind == "attach" || kind == "detach" || kind == "resize") return run(kind, args);
  return usage();
}
