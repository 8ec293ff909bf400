// The agent's one registry of drives.
//
// Drive records live in a DriveStore; the manager keeps the live record of
// each drive it has handed out in a cache keyed by ID, so every caller of
// GetDriveByID shares one record and with it one file operator. Drives come
// in two ways: AttachDrive builds, mounts and records a drive from request
// parameters; AddDrive records a ready-made drive without mounting.
//
// Threading: every operation may run beside any other. The cache is guarded
// by one lock that is never held across a store, mount or drive call; the
// home-drive flag is atomic. Listeners are added while the services are
// assembled, before any request runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/files/fileops/fileoperator.h"
#include "agentcore/users/users.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/msgpack.h"
#include "platform/paths/host_path.h"
#include "vmcontrol/drives/drive.h"
#include "vmcontrol/util/commandrunner/commandrunner.h"

namespace vmcontrol::drives::drivemanager {

using drives::Drive;
using drives::DriveBenchmarkResult;
using drives::DriveStats;
using DrivePtr = std::shared_ptr<Drive>;

// Where drive records are kept (the agent store in the agent).
class DriveStore {
 public:
  virtual ~DriveStore() = default;
  // "drive-dne" for an ID that is not stored; the empty ID gives the first drive.
  virtual base::Result<Drive> GetDriveByID(const std::string& id) = 0;
  virtual base::Result<std::vector<Drive>> GetDrives() = 0;
  // The disk-1 drive first in ID order, or none.
  virtual base::Result<std::optional<Drive>> GetPrimaryDrive() = 0;
  virtual base::Status LoadPersistentDriveDB(const Drive& drive) = 0;
  // Inserts; fails when the ID (or mount path, device name) is taken.
  virtual base::Status PutDrive(const Drive& drive) = 0;
  virtual base::Status RemoveAllDrives() = 0;
  virtual base::Status RemoveDrive(const std::string& id) = 0;
};

// Group lookups held for collaborators.
class GroupStore {
 public:
  virtual ~GroupStore() = default;
  virtual base::Result<agentcore::users::Group> GetGroupByID(const std::string& id) = 0;
  virtual base::Result<std::optional<agentcore::users::Group>> GetGroupByName(const std::string& name) = 0;
};

// Mounts, unmounts and grows drives' volumes.
class MountManager {
 public:
  virtual ~MountManager() = default;
  // secret holds a byte string (bin or extension 1) or nil. May set
  // drive.Initialized.
  virtual base::Status Mount(Drive& drive, const base::msgpack::Value& secret,
                             const std::map<std::string, std::string>& mountOptions) = 0;
  virtual base::Status Resize(Drive& drive) = 0;
  virtual base::Status Unmount(Drive& drive) = 0;
};

// Payload of the create, attach and resize requests.
struct AttachDriveParams {
  std::string ID;                                   // "id"
  std::string Name;                                 // "name"
  std::string DeviceName;                           // "device"
  base::msgpack::Value Secret;                      // "secret": byte string or nil
  std::string Format;                               // "format"
  bool ReadOnly = false;                            // "readonly"
  std::string DriveType;                            // "driveType": "" is "native"
  base::json::Value Metadata;                       // "metadata"
  bool Initialized = false;                         // "initialized"
  int64_t PreferredSlot = 0;                        // "preferredSlot": <= 0 is none
  std::map<std::string, std::string> MountOptions;  // "mountOptions"
  bool Raw = false;                                 // "raw"
};
ZR_JSON_FIELDS(AttachDriveParams, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(DeviceName, "device"),
               ZR_FIELD(Secret, "secret"), ZR_FIELD(Format, "format"), ZR_FIELD(ReadOnly, "readonly"),
               ZR_FIELD(DriveType, "driveType"), ZR_FIELD(Metadata, "metadata"),
               ZR_FIELD(Initialized, "initialized"), ZR_FIELD(PreferredSlot, "preferredSlot"),
               ZR_FIELD(MountOptions, "mountOptions"), ZR_FIELD(Raw, "raw"))

// Selects one drive; "" selects every drive for usage and benchmark, and
// no drive for the operations on one drive.
struct DetachDriveParams {
  std::string ID;  // "id"
};
ZR_JSON_FIELDS(DetachDriveParams, ZR_FIELD(ID, "id"))

using DriveListener = std::function<base::Status(const Drive&)>;

class DriveManager {
 public:
  virtual ~DriveManager() = default;

  // Records drive unchanged (no mount, no listeners) and caches it.
  virtual base::Status AddDrive(DrivePtr drive) = 0;
  virtual void AddListenerOnDriveAttached(DriveListener listener) = 0;
  virtual void AddListenerOnHomeDriveAttached(DriveListener listener) = 0;
  // Chooses the disk number, builds, mounts, stores and caches the drive.
  // An ID already stored or cached: "drive <id> already exists".
  virtual base::Result<DrivePtr> AttachDrive(const AttachDriveParams& params) = 0;
  // None when a single drive fails or the store cannot be read.
  virtual std::optional<std::map<std::string, DriveBenchmarkResult>> BenchmarkDrive(
      const DetachDriveParams& params) = 0;
  virtual base::Status DeleteAllDrives() = 0;
  // Forgets a drive without unmounting it.
  virtual base::Status DeleteDrive(const std::string& id) = 0;
  // Unmounts, then forgets the drive.
  virtual base::Status DetachDrive(const DetachDriveParams& params) = 0;
  virtual bool DriveAttached(const DetachDriveParams& params) = 0;
  // The cached record, else the store's (then cached). The empty ID gives
  // the store's first drive.
  virtual base::Result<DrivePtr> GetDriveByID(const std::string& id) = 0;
  virtual std::optional<std::map<std::string, DriveStats>> GetDriveUsages(const DetachDriveParams& params) = 0;
  // The store's copies, not the cached records.
  virtual base::Result<std::vector<Drive>> GetDrives() = 0;
  // The operator of one drive; the empty ID names none ("drive-dne").
  virtual base::Result<agentcore::files::fileops::FileOperatorPtr> GetFileOperatorForDrive(const std::string& id) = 0;
  virtual bool GetHomeDriveOperationsCompleteStatus() = 0;
  virtual base::Result<std::optional<Drive>> GetPrimaryDrive() = 0;
  virtual base::Status ResizeDrive(const AttachDriveParams& params) = 0;
};

// What the drives' own operations run on: the operator factories, the
// letter-to-folder table, the runner of the disk probe, and the size of a
// benchmark (512 MiB in the agent).
struct DriveEnvironment {
  std::shared_ptr<agentcore::files::fileops::FileOperatorRegistry> registry;
  platform::paths::HostPathMapper mapper = platform::paths::HostPathMapper::Default();
  std::shared_ptr<util::commandrunner::IRunCommand> runner;
  uint64_t benchmarkBytes = 536870912;
};

std::shared_ptr<DriveManager> NewDriveManager(std::shared_ptr<DriveStore> driveStore,
                                              std::shared_ptr<MountManager> mountManager,
                                              std::shared_ptr<GroupStore> groupStore, agentcore::users::UserInfo owner,
                                              DriveEnvironment env);

// The disk number an attach gets: preferred when above 0 and free, else
// the smallest free number from 1.
int64_t chooseDiskNum(const std::vector<Drive>& drives, int64_t preferredSlot);

}  // namespace vmcontrol::drives::drivemanager
