/*
 * Lets one Store serve the drive manager and the access directory code through the narrow
 * interfaces each of them declares. Every adapter method passes its arguments to the Store method
 * of the same name and returns the result unchanged, so locking, checks and error texts come from
 * Store alone. The four factory functions are the way in, since the adapter classes are local to
 * this source. Adapters made from the same Store share its data: a change made through one is seen
 * through the others.
 */
#include "vmcontrol/storage/manager_stores.h"

#include "vmcontrol/storage/store.h"

namespace vmcontrol::storage {

using accessdirectories::AccessDirectory;
using accessdirectories::AccessDirectoryStore;
using accessdirectories::UserManager;
using drives::drivemanager::Drive;
using drives::drivemanager::DriveStore;
using drives::drivemanager::GroupStore;

namespace {

// Keeps no copy of the drives, so each call reads or writes the database anew and errors such as
// an unknown drive reach the manager as Store reported them.
class StoreDriveStore : public DriveStore {
 public:
  explicit StoreDriveStore(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  base::Result<Drive> GetDriveByID(const std::string& id) override { return s_->GetDriveByID(id); }
  base::Result<std::vector<Drive>> GetDrives() override { return s_->GetDrives(); }
  base::Result<std::optional<Drive>> GetPrimaryDrive() override { return s_->GetPrimaryDrive(); }
  base::Status LoadPersistentDriveDB(const Drive& d) override { return s_->LoadPersistentDriveDB(d); }
  base::Status PutDrive(const Drive& d) override { return s_->PutDrive(d); }
  base::Status RemoveAllDrives() override { return s_->RemoveAllDrives(); }
  base::Status RemoveDrive(const std::string& id) override { return s_->RemoveDrive(id); }

 private:
  // Shared ownership: the Store lives at least as long as this adapter, even if the creator lets
  // go of its own pointer.
  std::shared_ptr<Store> s_;
};

// The two look-ups differ in their result type: by name, the group may be absent without an error,
// as the optional shows.
class StoreGroupStore : public GroupStore {
 public:
  explicit StoreGroupStore(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  base::Result<agentcore::users::Group> GetGroupByID(const std::string& id) override { return s_->GetGroupByID(id); }
  base::Result<std::optional<agentcore::users::Group>> GetGroupByName(const std::string& name) override {
    return s_->GetGroupByName(name);
  }

 private:
  std::shared_ptr<Store> s_;
};

}  // namespace

// Takes the pointer by value and moves it on, so a caller that wants to keep using the Store
// passes a copy.
std::shared_ptr<DriveStore> StoreDrives(std::shared_ptr<Store> store) {
  return std::make_shared<StoreDriveStore>(std::move(store));
}
std::shared_ptr<GroupStore> StoreGroups(std::shared_ptr<Store> store) {
  return std::make_shared<StoreGroupStore>(std::move(store));
}

namespace {

// Besides the directories themselves this offers GetGroupsForUser, the same look-up Store uses to
// find the directories a user reaches through groups.
class storeAccessDirectories : public AccessDirectoryStore {
 public:
  explicit storeAccessDirectories(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  base::Result<AccessDirectory> CreateAccessDirectory(AccessDirectory d) override {
    // d was received by value, so it can be moved on; the result is Store's copy with the ACL IDs
    // and times filled in.
    return s_->CreateAccessDirectory(std::move(d));
  }
  base::Status DeleteAccessDirectory(const std::string& id) override { return s_->DeleteAccessDirectory(id); }
  base::Status DeleteHomeAccessDirectoryForUser(const std::string& id) override {
    return s_->DeleteHomeAccessDirectoryForUser(id);
  }
  // The order is new owner ID, new owner name, deleted user ID. All three are strings, so the
  // compiler would not notice two of them swapped.
  base::Status FixEntriesOfDeletedUser(const std::string& a, const std::string& b, const std::string& c) override {
    return s_->FixEntriesOfDeletedUser(a, b, c);
  }
  base::Result<std::vector<AccessDirectory>> GetAccessDirectoriesForDrive(const std::string& id) override {
    return s_->GetAccessDirectoriesForDrive(id);
  }
  base::Result<std::vector<AccessDirectory>> GetAccessDirectoriesForUser(const std::string& id) override {
    return s_->GetAccessDirectoriesForUser(id);
  }
  base::Result<AccessDirectory> GetAccessDirectoryByID(const std::string& id) override {
    return s_->GetAccessDirectoryByID(id);
  }
  base::Result<std::vector<AccessDirectory>> GetAllAccessDirectories() override {
    return s_->GetAllAccessDirectories();
  }
  base::Result<std::vector<agentcore::users::Group>> GetGroupsForUser(const std::string& id) override {
    return s_->GetGroupsForUser(id);
  }
  base::Status UpdateAccessDirectoryACL(const std::string& id, agentcore::acls::ACL acl) override {
    return s_->UpdateAccessDirectoryACL(id, std::move(acl));
  }
  base::Status UpdateAccessDirectoryName(const std::string& id, const std::string& name) override {
    return s_->UpdateAccessDirectoryName(id, name);
  }

 private:
  std::shared_ptr<Store> s_;
};

// Read access only: users and groups can be looked up through this adapter but not changed. It
// forwards GetGroupByID just as StoreGroupStore does, for a different interface.
class storeUsers : public UserManager {
 public:
  explicit storeUsers(std::shared_ptr<Store> s) : s_(std::move(s)) {}
  base::Result<agentcore::users::Group> GetGroupByID(const std::string& id) override { return s_->GetGroupByID(id); }
  base::Result<agentcore::users::UserInfo> GetUserByAccountName(const std::string& n) override {
    return s_->GetUserByAccountName(n);
  }
  base::Result<agentcore::users::UserInfo> GetUserByID(const std::string& id) override { return s_->GetUserByID(id); }

 private:
  std::shared_ptr<Store> s_;
};

}  // namespace

// Each call makes a new adapter; as it holds nothing but the pointer, several for one Store behave
// alike.
std::shared_ptr<AccessDirectoryStore> StoreAccessDirectories(std::shared_ptr<Store> store) {
  return std::make_shared<storeAccessDirectories>(std::move(store));
}
std::shared_ptr<UserManager> StoreUsers(std::shared_ptr<Store> store) {
  return std::make_shared<storeUsers>(std::move(store));
}

}  // namespace vmcontrol::storage
