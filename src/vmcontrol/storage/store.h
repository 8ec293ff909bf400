// The agent's one database object.
//
// A Store holds two SQLite databases: the main database (drives, log
// entries, command log, events, VPN and monitor records) and the persistent
// database (users, groups, memberships, access directories, ACLs, workers).
// It implements every store interface the agent's packages declare.
//
// Threading: each database has its own reader-writer lock, mTemp_ for the
// main one and mPersist_ for the persistent one; queries take the shared
// hold, writes and transactions the exclusive hold, for the whole call. No
// operation holds both, and none re-enters a lock it holds. Records
// returned are copies. Operations run on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/acls/acls.h"
#include "agentcore/logger/logger.h"
#include "agentcore/users/users.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sqlite.h"
#include "platform/system/process.h"
#include "vmcontrol/accessdirectories/access_directory.h"
#include "vmcontrol/connection/secureconn/secureconn.h"
#include "vmcontrol/drives/drive.h"
#include "vmcontrol/storage/records.h"
#include "vmcontrol/users/stores.h"

namespace vmcontrol::storage {

using accessdirectories::AccessDirectory;
using agentcore::users::Group;
using agentcore::users::UserInfo;
using drives::Drive;
using DatabasePtr = std::shared_ptr<base::sqlite::Database>;

// The coded errors of the store; each is one shared value.
const base::Error& ErrDBUnavailable();           // "db-unavailable", "Database unavailable"
const base::Error& ErrPersistUnavailable();      // "persist-unavailable", "Persistence unavailable"
using agentcore::users::ErrUserDNE;              // "user-dne", "specified user does not exist"
using drives::ErrDriveDNE;                       // "drive-dne", "specified drive does not exist"
const base::Error& ErrGroupDNE();                // "group-dne", "specified group does not exist"
const base::Error& ErrAccessDirectoryNotMember();  // "access-directory-not-member"
// A new "persist-failed" error whose cause is err.
base::Error PersistFailed(base::Error err);

// The texts of the record mapper's own failures.
inline constexpr std::string_view kRecordNotFound = "record not found";
inline constexpr std::string_view kWhereConditionsRequired = "WHERE conditions required";

// What the store needs of a drive's file operator: hiding the folder of a
// new drive database.
class FileOperator {
 public:
  virtual ~FileOperator() = default;
  virtual base::Result<std::string> HideFile(const base::Context& ctx, const std::string& path, bool elevated) = 0;
};

// Runs one child process with separate arguments (platform::system::RunProcess in
// the agent; tests give their own).
using ProcessRunner = std::function<platform::system::ProcessResult(const platform::system::ProcessSpec&)>;

class Store : public connection::secureconn::SecureConnStore, public users::userStore, public users::groupStore {
 public:
  // Either database may be absent (its operations then answer
  // "db-unavailable" or "persist-unavailable").
  Store(DatabasePtr db, std::string dbPath, DatabasePtr persistDB, std::string persistDBPath,
        std::shared_ptr<FileOperator> fileOperator);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- databases ----
  base::Result<DatabasePtr> GetTempDB();
  bool PersistenceEnabled();
  base::Status TryInitializePersistence();
  base::Status LoadPersistentDriveDB(const Drive& drive);
  // Rebuilds the persistent database file from a dump of itself: the file
  // is moved to "<path>.backup", "sqlite3 <backup> .dump" and "sqlite3
  // <path>" run as two processes with the dump fed to the second's input.
  base::Status RepairDB(const ProcessRunner& run = platform::system::RunProcess);
  // The path the persistent database was opened from (or the drive file).
  std::string PersistDBPath();

  // ---- users ----
  base::Status AddUser(UserInfo& user) override;
  base::Status UserCreateOrUpdatePermissions(UserInfo& user);
  base::Status RemoveUser(const std::string& id) override;
  // Keys name a column of user_infos or its field; any other key, and the
  // primary key, are refused.
  base::Status ModifyUser(const std::string& id, const users::UserChanges& changes) override;
  base::Status SetUserPermissions(const std::string& id, agentcore::permissions::Permission perms) override;
  base::Status SetUserRole(const std::string& id, agentcore::permissions::Role role) override;
  base::Result<std::vector<UserInfo>> GetUsers() override;
  base::Result<std::vector<UserInfo>> GetAllUsers() override;
  base::Result<std::vector<UserInfo>> GetManagers() override;
  base::Result<UserInfo> GetUserByID(const std::string& id) override;
  base::Result<std::vector<UserInfo>> GetUsersByID(const std::vector<std::string>& ids, bool strict) override;
  base::Result<UserInfo> GetUserByAccountName(const std::string& accountName) override;

  // ---- groups ----
  base::Result<std::vector<Group>> GetAllGroups() override;
  base::Result<std::vector<Group>> GetGroupsForUser(const std::string& userID) override;
  base::Result<Group> GetGroupByID(const std::string& groupID) override;
  base::Result<std::optional<Group>> GetGroupByName(const std::string& name) override;
  base::Status CreateGroup(Group& group) override;
  base::Status DeleteGroup(const std::string& groupID) override;
  base::Status AppendGroupMembers(const std::string& groupID, const std::vector<UserInfo>& users) override;
  base::Status DeleteGroupMembers(const std::string& groupID, const std::vector<UserInfo>& users) override;
  base::Status ReplaceGroupMembers(const std::string& groupID, const std::vector<UserInfo>& users) override;

  // ---- drives and log entries ----
  base::Status PutDrive(const Drive& drive);
  base::Status RemoveDrive(const std::string& id);
  base::Status RemoveAllDrives();
  base::Result<std::vector<Drive>> GetDrives();
  base::Result<std::optional<Drive>> GetPrimaryDrive();
  // "drive-dne" when no row has the ID; the empty ID gives the first drive
  // by ID (and "drive-dne" only when none is stored).
  base::Result<Drive> GetDriveByID(const std::string& id);
  base::Result<Drive> GetDriveByDeviceName(const std::string& deviceName);
  base::Status SaveLogEntry(agentcore::logger::LogEntry& entry);
  base::Result<int64_t> CountLogEntries();
  base::Result<std::vector<agentcore::logger::LogEntry>> GetLogEntries(int64_t after, int64_t count);

  // ---- access directories ----
  base::Result<std::vector<AccessDirectory>> GetAllAccessDirectories();
  base::Result<std::vector<AccessDirectory>> GetAccessDirectoriesForUser(const std::string& userID);
  base::Result<AccessDirectory> GetAccessDirectoryByID(const std::string& id);
  base::Result<std::vector<AccessDirectory>> GetAccessDirectoriesForDrive(const std::string& driveID);
  // The ACL and its entries are always stored as new rows: IDs the record
  // carries are not reused.
  base::Result<AccessDirectory> CreateAccessDirectory(AccessDirectory dir);
  base::Status CreateOrUpdateAccessDirectory(AccessDirectory dir);
  base::Status UpdateAccessDirectoryName(const std::string& id, const std::string& name);
  base::Status UpdateAccessDirectoryACL(const std::string& id, agentcore::acls::ACL acl);
  base::Status DeleteAccessDirectory(const std::string& id);
  base::Status DeleteHomeAccessDirectoryForUser(const std::string& userID);
  base::Status FixEntriesOfDeletedUser(const std::string& newOwnerID, const std::string& newOwnerName,
                                       const std::string& deletedUserID);

  // ---- command log, events and service records ----
  base::Status LogCommandStatus(const std::string& username, const std::string& commandName,
                                std::chrono::system_clock::time_point date, int64_t exitCode);
  base::Result<std::vector<CommandLog>> GetCommandLog(const std::string& username, const std::string& commandName);
  base::Result<bool> GetCommandStatus(const std::string& username, const std::string& commandName);
  base::Status MarkEventAsCompleted(const std::string& eventName);
  base::Result<std::vector<CompletedEvents>> GetCompletedEvents();
  base::Result<std::vector<vevududevozed::Worker>> GetWorkers();
  base::Result<vevududevozed::Worker> GetWorker(const std::string& id);
  base::Status AddWorker(const vevududevozed::Worker& worker);
  base::Status RemoveWorker(const std::string& id);
  base::Result<std::vector<std::string>> GetAuthGroups(const std::string& workerID);
  base::Status SetAuthGroups(const std::string& workerID, const std::vector<std::string>& groups);
  base::Result<std::string> GetMonitorForWorker(const std::string& workerID);
  base::Result<std::string> GetWorkerForMonitor(const std::string& monitorID);
  base::Status SetMonitorForWorker(const std::string& workerID, const std::string& monitorID);
  base::Status RemoveMonitorForWorker(const std::string& workerID);
  base::Result<std::vector<vmo::MonitorToVMRecord>> GetAllMonitorRecords();
  base::Status AddMonitorRecord(const std::string& monitorID, const std::string& vmID);
  base::Status DeleteMonitorRecord(const std::string& monitorID);
  base::Result<std::optional<vpn::ServerConfig>> GetVPNSrvConfig(const std::string& serverName);
  base::Status SetVPNSrvConfig(const vpn::ServerConfig& config);
  base::Result<std::optional<vpn::ClientConfig>> GetVPNCliConfig(const std::string& connectionName);
  base::Status SetVPNCliConfig(const vpn::ClientConfig& config);

  // ---- legacy places ----
  // Converts a persistent database that still has the table "places"; holds
  // the persistent database exclusively while it runs.
  base::Status MigratePlacesToAccessDirectories();

 private:
  void setPersistDB(DatabasePtr handle);
  base::Result<DatabasePtr> getDriveDB(const Drive& drive);
  base::Result<DatabasePtr> openOrCreateDriveDB(const Drive& drive);

  // Unlocked reads over a given connection; the caller holds the lock.
  static base::Result<std::vector<UserInfo>> queryUsers(base::sqlite::Database& db, std::string_view where,
                                                        const std::vector<base::sqlite::Value>& args);
  static base::Result<UserInfo> findUser(base::sqlite::Database& db, std::string_view column,
                                         const std::string& value);
  static base::Result<std::vector<Group>> queryGroups(base::sqlite::Database& db, std::string_view where,
                                                      const std::vector<base::sqlite::Value>& args);
  static base::Result<Group> findGroupByID(base::sqlite::Database& db, const std::string& id);
  static base::Result<std::vector<AccessDirectory>> loadAccessDirectories(
      base::sqlite::Database& db, std::string_view where, const std::vector<base::sqlite::Value>& args);
  // Inserts the directory with a new ACL row (when it has an ACL) and new
  // entry rows; dir gets the stored ACL ID and times.
  static base::Status insertAccessDirectory(base::sqlite::Database& db, AccessDirectory& dir);
  static base::Result<uint64_t> insertACL(base::sqlite::Database& db, agentcore::acls::ACL& acl);
  static base::Result<std::vector<Group>> groupsOfUser(base::sqlite::Database& db, const std::string& userID);

  base::SharedMutex mTemp_;
  const DatabasePtr db_;  // mTemp_ orders the operations on it; some rely on the connection's own lock
  std::string dbPath_;    // set once
  base::SharedMutex mPersist_;
  DatabasePtr persistDB_ GUARDED_BY(mPersist_);
  std::string persistDBPath_ GUARDED_BY(mPersist_);
  std::shared_ptr<FileOperator> fileOperator_;
};

// Opens both databases with their schema (persistent first); the first
// failure is returned and no store is made.
base::Result<std::shared_ptr<Store>> MakeStoreForZorurud(const std::string& persistDSN, const std::string& mainDSN,
                                                         std::shared_ptr<FileOperator> fileOperator);

// Opens a connection string of the SQLite driver with its defaults: "file:"
// names are URIs, the driver's own "_journal_mode" and "_synchronous"
// options become pragmas. Fails with "failed to open database file: %w".
base::Result<DatabasePtr> OpenDatabase(const std::string& dsn);
// Opening with the driver's defaults (busy time-out 5000 ms, foreign keys
// off) and the schema step: "failed to open database file: %w",
// "failed to initialize database: %w".
base::Result<DatabasePtr> openMainDB(const std::string& dsn);
base::Result<DatabasePtr> openPersistDB(const std::string& dsn);
// The drive database file, read-only and immutable, without the schema step.
base::Result<DatabasePtr> openReadOnlyDriveDB(const Drive& drive);
// The folder and file of a drive's database: <mount>\.morvane\drive.db.
std::string DriveDBFolder(const Drive& drive);
std::string DriveDBFile(const Drive& drive);

}  // namespace vmcontrol::storage
