/*
 * Manages the set of attached drives by keeping three things in step: the persistent store, the
 * mounts, and an in-memory map from ID to one shared Drive object. Attaching runs in a fixed
 * order: choose a number, build the drive, mount it, store it, cache it, then tell the listeners;
 * detaching unmounts before it forgets the record. Lookups try the map and fall back to the store.
 * Operations over the full set instead work on fresh copies listed from the store.
 */
#include "vmcontrol/drives/drivemanager/drivemanager.h"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "agentcore/logger/logger.h"
#include "base/mutex.h"

namespace vmcontrol::drives::drivemanager {
namespace {

// mu_ guards the drive map alone and is not held across store, mount or listener calls. The
// listener lists have no lock, so registration has to be finished before another thread attaches
// drives.
class driveManager : public DriveManager {
 public:
  driveManager(std::shared_ptr<DriveStore> driveStore, std::shared_ptr<MountManager> mountManager,
               std::shared_ptr<GroupStore> groupStore, agentcore::users::UserInfo owner, DriveEnvironment env)
      : driveStore_(std::move(driveStore)),
        mountManager_(std::move(mountManager)),
        groupStore_(std::move(groupStore)),
        owner_(std::move(owner)),
        env_(std::move(env)) {
    // A registry or runner left null by the caller is replaced with a default one, so later
    // methods dereference them without checking.
    if (!env_.registry) env_.registry = std::make_shared<agentcore::files::fileops::FileOperatorRegistry>();
    if (!env_.runner) env_.runner = util::commandrunner::NewCommandRunner();
    // A primary drive already in the store means the home drive was set up earlier, so the flag
    // starts true. A store error counts as not complete.
    auto primary = driveStore_->GetPrimaryDrive();
    homeDriveOperationsComplete_ = primary && primary->has_value();
  }

  // Records a drive without mounting it or calling listeners. The store comes first, so a failed
  // write leaves the map as it was.
  base::Status AddDrive(DrivePtr drive) override {
    TRY(driveStore_->PutDrive(*drive));
    base::MutexLock lock(mu_);
    // std::move is just a cast here; the pointer is emptied by the assignment itself, after
    // drive->ID has been read as the key.
    drives_[drive->ID] = std::move(drive);
    return {};
  }

  void AddListenerOnDriveAttached(DriveListener l) override { onDriveAttached_.push_back(std::move(l)); }
  void AddListenerOnHomeDriveAttached(DriveListener l) override { onHomeDriveAttached_.push_back(std::move(l)); }

  base::Result<DrivePtr> AttachDrive(const AttachDriveParams& p) override {
    // A second record of one ID would leave the store and cache disagreeing
    // about which volume the ID names.
    if (cached(p.ID) || driveStore_->GetDriveByID(p.ID)) return base::fail(fmt::format("drive {} already exists", p.ID));
    // A store that cannot list its drives does not stop the attach. The number is then chosen as
    // if none were taken: the preferred slot when positive, otherwise 1.
    auto stored = driveStore_->GetDrives();
    if (!stored)
      agentcore::logger::GetLogger().Warning(
          "filesystem: failed to get attached drive, drive number won't be determined correctly");
    int64_t diskNum = chooseDiskNum(stored ? *stored : std::vector<Drive>{}, p.PreferredSlot);
    // With numbers 1 to 23 taken the choice is 24, which has no drive letter, so the attach fails
    // here before anything is mounted.
    TRY_ASSIGN(DrivePtr drive, drives::CreateDrive(p.ID, p.DeviceName, p.Name, p.Format, diskNum, p.ReadOnly,
                                                   p.Initialized, p.DriveType, p.Metadata, p.MountOptions, p.Raw));
    TRY(mountManager_->Mount(*drive, p.Secret, p.MountOptions));
    if (auto put = driveStore_->PutDrive(*drive); !put) {
      // An unrecorded mount would be served but never listed or detached.
      agentcore::logger::GetLogger().Error(
          "DriveManager: AttachDrive: failed to put drive in store for drive: {} : {} ", drive->ID, put.error().text());
      // The mount is undone so that the failed attach leaves nothing behind. If that fails too it
      // is only logged, and the caller still gets the store's error, which is the cause.
      if (auto un = mountManager_->Unmount(*drive); !un)
        agentcore::logger::GetLogger().Error("DriveManager: AttachDrive: failed to unmount drive {}: {}", drive->ID,
                                             un.error().text());
      return base::fail(std::move(put.error()));
    }
    {
      // The block releases the lock before the listeners run, so a listener may call back into the
      // manager without deadlocking.
      base::MutexLock lock(mu_);
      drives_[drive->ID] = drive;
    }
    dispatchAttached(*drive);
    return drive;
  }

  // With an ID, any failure gives nullopt. Without one, nullopt means the store could not be
  // listed, while a drive that fails is logged and left out, so the map can be smaller than the
  // drive list or empty.
  std::optional<std::map<std::string, DriveBenchmarkResult>> BenchmarkDrive(const DetachDriveParams& p) override {
    std::map<std::string, DriveBenchmarkResult> out;
    if (!p.ID.empty()) {
      auto d = GetDriveByID(p.ID);
      if (!d) return std::nullopt;
      auto r = (*d)->BenchmarkDrive(env_.mapper, env_.benchmarkBytes);
      if (!r) return std::nullopt;
      out[(*d)->ID] = *r;
      return out;
    }
    auto all = driveStore_->GetDrives();
    if (!all) return std::nullopt;
    for (auto& d : *all) {
      // The benchmark has to create a file, which a read-only drive would refuse.
      if (d.ReadOnly) continue;
      auto r = d.BenchmarkDrive(env_.mapper, env_.benchmarkBytes);
      if (!r) {
        agentcore::logger::GetLogger().Error("Error benchmarking drive {}: {}", d.ID, r.error().text());
        continue;
      }
      out[d.ID] = *r;
    }
    return out;
  }

  // Forgets the records but unmounts nothing. If the store refuses, the emptied map does no harm,
  // since later lookups reload from the store.
  base::Status DeleteAllDrives() override {
    {
      base::MutexLock lock(mu_);
      drives_.clear();
    }
    return driveStore_->RemoveAllDrives();
  }

  // Removes the record and leaves the mount in place; DetachDrive is the one that also unmounts.
  base::Status DeleteDrive(const std::string& id) override {
    TRY(driveStore_->RemoveDrive(id));
    base::MutexLock lock(mu_);
    drives_.erase(id);
    return {};
  }

  base::Status DetachDrive(const DetachDriveParams& p) override {
    TRY_ASSIGN(DrivePtr drive, oneDrive(p.ID));
    // Unmounting comes first so that a failure keeps the drive recorded and the detach can be
    // tried again. The reverse order could leave a mount that no record names.
    TRY(mountManager_->Unmount(*drive));
    TRY(driveStore_->RemoveDrive(drive->ID));
    base::MutexLock lock(mu_);
    drives_.erase(drive->ID);
    return {};
  }

  // An empty or unknown ID gives false, the same answer as a disk that the probe does not find.
  bool DriveAttached(const DetachDriveParams& p) override {
    auto d = oneDrive(p.ID);
    return d && (*d)->IsAttached(*env_.runner);
  }

  // The store is read without the lock, so two callers can miss together and each build an object.
  // Sharing one matters because the cached file operator lives inside the Drive.
  base::Result<DrivePtr> GetDriveByID(const std::string& id) override {
    if (auto hit = cached(id)) return hit;
    TRY_ASSIGN(Drive stored, driveStore_->GetDriveByID(id));
    auto fresh = std::make_shared<Drive>(std::move(stored));
    base::MutexLock lock(mu_);
    // A lookup that raced ahead keeps its record: every caller shares one.
    auto [it, inserted] = drives_.emplace(id, fresh);
    return it->second;
  }

  // Follows the same ID and nullopt rules as BenchmarkDrive, but includes read-only drives. A
  // drive whose path is on no volume still appears, with zeros.
  std::optional<std::map<std::string, DriveStats>> GetDriveUsages(const DetachDriveParams& p) override {
    std::map<std::string, DriveStats> out;
    if (!p.ID.empty()) {
      auto d = GetDriveByID(p.ID);
      if (!d) return std::nullopt;
      auto u = (*d)->DriveUsage(env_.mapper);
      if (!u) return std::nullopt;
      out[(*d)->ID] = *u;
      return out;
    }
    auto all = driveStore_->GetDrives();
    if (!all) return std::nullopt;
    for (auto& d : *all)
      if (auto u = d.DriveUsage(env_.mapper)) out[d.ID] = *u;
    return out;
  }

  base::Result<std::vector<Drive>> GetDrives() override { return driveStore_->GetDrives(); }

  base::Result<agentcore::files::fileops::FileOperatorPtr> GetFileOperatorForDrive(const std::string& id) override {
    // Going through the shared Drive lets repeated calls reuse the operator it has cached; a copy
    // from the store would build a new one.
    TRY_ASSIGN(DrivePtr drive, oneDrive(id));
    return drive->GetFileOperator(*env_.registry);
  }

  bool GetHomeDriveOperationsCompleteStatus() override { return homeDriveOperationsComplete_.load(); }

  base::Result<std::optional<Drive>> GetPrimaryDrive() override { return driveStore_->GetPrimaryDrive(); }

  // Takes just the ID from the parameters. The resize goes to the mount manager and the stored
  // record is not rewritten here.
  base::Status ResizeDrive(const AttachDriveParams& p) override {
    TRY_ASSIGN(DrivePtr drive, oneDrive(p.ID));
    return mountManager_->Resize(*drive);
  }

 private:
  DrivePtr cached(const std::string& id) {
    base::MutexLock lock(mu_);
    auto it = drives_.find(id);
    return it == drives_.end() ? nullptr : it->second;
  }

  // The drive an operation on one drive names: the empty ID names none.
  base::Result<DrivePtr> oneDrive(const std::string& id) {
    // Failing here gives callers the coded error without asking the store.
    if (id.empty()) return base::fail(drives::ErrDriveDNE());
    return GetDriveByID(id);
  }

  // Runs the home listeners first when the disk number is 1, then the general ones. A listener's
  // error is logged and the next one still runs, so it cannot fail an attach that is already
  // mounted and stored.
  void dispatchAttached(const Drive& drive) {
    bool home = drive.DiskNum == 1;
    // The destructor raises the flag when the function ends, after both listener lists have run
    // and even if one throws. For other drives the pointer is null and the flag stays untouched.
    struct SetOnExit {
      std::atomic<bool>* flag;
      ~SetOnExit() {
        if (flag) flag->store(true);
      }
    } setOnExit{home ? &homeDriveOperationsComplete_ : nullptr};
    if (home)
      for (auto& l : onHomeDriveAttached_)
        if (auto st = l(drive); !st)
          agentcore::logger::GetLogger().Error("error in a homeDriveAttached function: {}", st.error().text());
    for (auto& l : onDriveAttached_)
      if (auto st = l(drive); !st)
        agentcore::logger::GetLogger().Error("error in a driveAttached function: {}", st.error().text());
  }

  std::shared_ptr<DriveStore> driveStore_;
  std::shared_ptr<MountManager> mountManager_;
  std::shared_ptr<GroupStore> groupStore_;  // held for collaborators
  agentcore::users::UserInfo owner_;        // held for collaborators
  DriveEnvironment env_;
  base::Mutex mu_;
  std::map<std::string, DrivePtr> drives_ GUARDED_BY(mu_);
  std::atomic<bool> homeDriveOperationsComplete_{false};
  std::vector<DriveListener> onDriveAttached_;
  std::vector<DriveListener> onHomeDriveAttached_;
};

}  // namespace

// Returns the preferred slot if it is positive and free, otherwise the lowest free number from 1
// up. With 1, 2 and 4 taken, a preference of 7 gives 7, while 4 or 0 gives 3. Zero is never
// returned, so the letter C is not handed out, and the first drive attached without a preference
// gets 1, the home drive's number.
int64_t chooseDiskNum(const std::vector<Drive>& drives, int64_t preferredSlot) {
  std::set<int64_t> taken;
  for (const auto& d : drives) taken.insert(d.DiskNum);
  if (preferredSlot > 0 && !taken.contains(preferredSlot)) return preferredSlot;
  int64_t n = 1;
  while (taken.contains(n)) ++n;
  return n;
}

std::shared_ptr<DriveManager> NewDriveManager(std::shared_ptr<DriveStore> driveStore,
                                              std::shared_ptr<MountManager> mountManager,
                                              std::shared_ptr<GroupStore> groupStore, agentcore::users::UserInfo owner,
                                              DriveEnvironment env) {
  return std::make_shared<driveManager>(std::move(driveStore), std::move(mountManager), std::move(groupStore),
                                        std::move(owner), std::move(env));
}

}  // namespace vmcontrol::drives::drivemanager
