// The "accessDirectories" service: list, create, update and delete access
// directories, refresh their folder permissions and repair home ACLs,
// through the access-directories manager. Every request's top-level
// "driveID" and "path" first pass the path policy.
//
// Threading: holds no state of its own; requests run concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vmcontrol/connection/connection.h"
#include "vmcontrol/handlers/documentation.h"
#include "vmcontrol/handlers/managers.h"
#include "vmcontrol/handlers/method_table.h"

namespace vmcontrol::handlers {

// It holds the two managers and, holding them, answers every operation of
// both by handing the call on unchanged.
class AccessDirectoriesHandler : public connection::Handler, public DriveManager, public AccessDirectoriesManager {
 public:
  // The rows built here keep the this pointer, so the table works only for the object it was made
  // in and must not be carried over to another.
  AccessDirectoriesHandler(std::shared_ptr<AccessDirectoriesManager> manager, std::shared_ptr<DriveManager> drives)
      : manager_(std::move(manager)), drives_(std::move(drives)), methods_(rows()) {}
  // Requests come in this way, through preCheck and the method table; the rows then call manager_
  // directly, not the overrides below.
  void Handle(connection::Request request) override;
  std::vector<std::string> Methods() override { return methods_.Methods(); }
  // Comes from the same table that dispatches requests, so a row added in rows() needs no second
  // entry for its documentation.
  DocumentationMap Documentation() const { return methods_.Documentation(); }

  // ---- The drive manager's operations ----
  base::Status AddDrive(DrivePtr drive) override { return drives_->AddDrive(std::move(drive)); }
  // As with the other overrides, a direct call runs neither preCheck nor the role check. Those
  // belong to the request path, so code calling in here has to do its own checking.
  void AddListenerOnDriveAttached(drives::drivemanager::DriveListener l) override {
    drives_->AddListenerOnDriveAttached(std::move(l));
  }
  void AddListenerOnHomeDriveAttached(drives::drivemanager::DriveListener l) override {
    drives_->AddListenerOnHomeDriveAttached(std::move(l));
  }
  base::Result<DrivePtr> AttachDrive(const AttachDriveParams& p) override { return drives_->AttachDrive(p); }
  // Takes the same parameter type as DetachDrive, as do DriveAttached and GetDriveUsages. An empty
  // optional is passed on as it comes.
  std::optional<std::map<std::string, drives::drivemanager::DriveBenchmarkResult>> BenchmarkDrive(
      const DetachDriveParams& p) override {
    return drives_->BenchmarkDrive(p);
  }
  base::Status DeleteAllDrives() override { return drives_->DeleteAllDrives(); }
  base::Status DeleteDrive(const std::string& id) override { return drives_->DeleteDrive(id); }
  base::Status DetachDrive(const DetachDriveParams& p) override { return drives_->DetachDrive(p); }
  bool DriveAttached(const DetachDriveParams& p) override { return drives_->DriveAttached(p); }
  base::Result<DrivePtr> GetDriveByID(const std::string& id) override { return drives_->GetDriveByID(id); }
  std::optional<std::map<std::string, drives::drivemanager::DriveStats>> GetDriveUsages(
      const DetachDriveParams& p) override {
    return drives_->GetDriveUsages(p);
  }
  base::Result<std::vector<drives::drivemanager::Drive>> GetDrives() override { return drives_->GetDrives(); }
  base::Result<agentcore::files::fileops::FileOperatorPtr> GetFileOperatorForDrive(const std::string& id) override {
    return drives_->GetFileOperatorForDrive(id);
  }
  bool GetHomeDriveOperationsCompleteStatus() override { return drives_->GetHomeDriveOperationsCompleteStatus(); }
  // There are three outcomes: an error, a success without a drive and a success with one. A caller
  // must test both layers before reading the drive.
  base::Result<std::optional<drives::drivemanager::Drive>> GetPrimaryDrive() override {
    return drives_->GetPrimaryDrive();
  }
  base::Status ResizeDrive(const AttachDriveParams& p) override { return drives_->ResizeDrive(p); }

  // ---- The access-directories manager's operations ----
  base::Result<accessdirectories::AccessDirectory> CreateAccessDirectory(CreateAccessDirectoryParams p) override {
    // p is this call's own copy, so it can be moved on without touching the caller's.
    return manager_->CreateAccessDirectory(std::move(p));
  }
  base::Status DeleteAccessDirectory(const DeleteAccessDirectoryParams& p) override {
    return manager_->DeleteAccessDirectory(p);
  }
  base::Status DeleteUserHomeAccessDirectory(const std::string& userID) override {
    return manager_->DeleteUserHomeAccessDirectory(userID);
  }
  base::Status FixAccessDirectories() override { return manager_->FixAccessDirectories(); }
  // All three arguments are plain strings, so swapped ones would still compile: the new owner's id
  // and name come first, the deleted user's id last.
  base::Status FixEntriesOfDeletedUser(const std::string& newOwnerID, const std::string& newOwnerName,
                                       const std::string& deletedUserID) override {
    return manager_->FixEntriesOfDeletedUser(newOwnerID, newOwnerName, deletedUserID);
  }
  base::Result<std::vector<UserAccessDirectory>> GetAccessDirectories(const ListAccessDirectoryParams& p) override {
    return manager_->GetAccessDirectories(p);
  }
  // As with GetPrimaryDrive, success may carry no value, so an empty optional has to be handled
  // apart from an error.
  base::Result<std::optional<accessdirectories::AccessDirectory>> GetParentAccessDirectory(
      const std::string& driveID, const std::string& path) override {
    return manager_->GetParentAccessDirectory(driveID, path);
  }
  // A "refreshPermissions" request ends in this manager operation when its drive id is empty.
  base::Status RefreshAllPermissions() override { return manager_->RefreshAllPermissions(); }
  base::Status RefreshPermissions(const RefreshPermissionsParams& p) override {
    return manager_->RefreshPermissions(p);
  }
  base::Result<accessdirectories::AccessDirectory> UpdateAccessDirectory(UpdateAccessDirectoryParams p) override {
    return manager_->UpdateAccessDirectory(std::move(p));
  }

 private:
  std::vector<MethodRow> rows();
  // False when the request was answered (lookup failure or refusal).
  bool preCheck(const connection::Request& r);

  // Both pointers are const, so concurrent requests can read them without a lock, and shared
  // ownership keeps the managers alive as long as this handler.
  const std::shared_ptr<AccessDirectoriesManager> manager_;
  const std::shared_ptr<DriveManager> drives_;
  // Being const, the table stays as built while requests use it. It is declared after the
  // managers, so they are set before rows() runs.
  const MethodTable methods_;
};

}  // namespace vmcontrol::handlers
