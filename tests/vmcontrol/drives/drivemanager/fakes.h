// Fakes of the drive manager's collaborators.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vmcontrol/drives/drivemanager/drivemanager.h"

namespace vmcontrol::testing {

// Records each call; answers with the result set for its kind.
class FakeMountManager : public drives::drivemanager::MountManager {
 public:
  // The secret and the options are dropped, so a test can't check through this fake what was
  // passed in them.
  base::Status Mount(drives::Drive& d, const base::msgpack::Value&,
                     const std::map<std::string, std::string>&) override {
    return record("mount " + d.ID, mountResult);
  }
  // Resize has no settable result and reports success.
  base::Status Resize(drives::Drive& d) override { return record("resize " + d.ID, {}); }
  base::Status Unmount(drives::Drive& d) override { return record("unmount " + d.ID, unmountResult); }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard l(mu);
    return calls_;
  }
  // A default status is success. Assigning `{}` puts that back after a test has set a failure.
  base::Status mountResult, unmountResult;

 private:
  // The call is logged before its result is returned, so a failed mount or unmount shows up in the
  // list too.
  base::Status record(std::string call, base::Status r) {
    std::lock_guard l(mu);
    calls_.push_back(std::move(call));
    return r;
  }
  std::mutex mu;
  std::vector<std::string> calls_;
};

// A drive store over another whose writes can be made to fail.
class FlakyDriveStore : public drives::drivemanager::DriveStore {
 public:
  explicit FlakyDriveStore(std::shared_ptr<drives::drivemanager::DriveStore> inner) : inner_(std::move(inner)) {}
  base::Result<drives::Drive> GetDriveByID(const std::string& id) override { return inner_->GetDriveByID(id); }
  base::Result<std::vector<drives::Drive>> GetDrives() override {
    // Of the reads, this one alone obeys the switch; look-ups by ID and of the primary drive still
    // reach the inner store.
    if (failReads) return base::fail("store down");
    return inner_->GetDrives();
  }
  base::Result<std::optional<drives::Drive>> GetPrimaryDrive() override { return inner_->GetPrimaryDrive(); }
  base::Status LoadPersistentDriveDB(const drives::Drive& d) override { return inner_->LoadPersistentDriveDB(d); }
  base::Status PutDrive(const drives::Drive& d) override {
    // A refused put never gets to the inner store, so no record is left behind.
    if (failPuts) return base::fail("insert refused");
    return inner_->PutDrive(d);
  }
  base::Status RemoveAllDrives() override { return inner_->RemoveAllDrives(); }
  base::Status RemoveDrive(const std::string& id) override { return inner_->RemoveDrive(id); }
  // Atomic, so a test can flip them while a manager thread is using the store.
  std::atomic<bool> failPuts{false}, failReads{false};

 private:
  std::shared_ptr<drives::drivemanager::DriveStore> inner_;
};

}  // namespace vmcontrol::testing
