// Storage accounts: the client interface every provider implements, the
// account record, and the per-application registry of accounts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/files/files.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace users {

using agentcore::files::File;

// A remote file's content being read. Read gives 0 at the end.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Status Close() = 0;
};

// A new remote file being written. Close reports the first failed write.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
  virtual base::Status Close() = 0;
};

// What an account says about itself.
struct UserDetails {
  std::string AccountID;  // "account_id"
  std::string Name;       // "name"
  std::string Email;      // "email"
  std::string Country;    // "country"
  std::string Provider;   // "provider"
};
ZR_JSON_FIELDS(UserDetails, ZR_FIELD(AccountID, "account_id"), ZR_FIELD(Name, "name"), ZR_FIELD(Email, "email"),
               ZR_FIELD(Country, "country"), ZR_FIELD(Provider, "provider"))

// One drive an account offers.
struct DriveResponse {
  std::string Name;        // "name"
  std::string DriveID;     // "drive_id"
  std::string UserID;      // "user_id"
  std::string Provider;    // "provider"
  bool Mounted = false;    // "mounted"
  bool MainDrive = false;  // "mainDrive"
};
ZR_JSON_FIELDS(DriveResponse, ZR_FIELD(Name, "name"), ZR_FIELD(DriveID, "drive_id"), ZR_FIELD(UserID, "user_id"),
               ZR_FIELD(Provider, "provider"), ZR_FIELD(Mounted, "mounted"), ZR_FIELD(MainDrive, "mainDrive"))

inline constexpr std::string_view kProviderBox = "box";
inline constexpr std::string_view kProviderDropbox = "dropbox";
inline constexpr std::string_view kProviderGoogleDrive = "googledrive";
inline constexpr std::string_view kProviderOneDrive = "onedrive";
inline constexpr std::string_view kProviderSFTPReadOnly = "sftpreadonly";
inline constexpr std::string_view kProviderSFTPReadWrite = "sftpreadwrite";

// One account's client. Entries are addressed by the ID of the records the
// client returns (leading "/" stripped by callers); "" is the root.
// Every client accepts concurrent calls.
class OAuthClient {
 public:
  virtual ~OAuthClient() = default;

  virtual base::Result<std::unique_ptr<WriteStream>> CreateFile(const std::string& path) = 0;
  virtual base::Result<UserDetails> GetAccountDetails() = 0;
  virtual base::Result<File> GetFileMetadata(const std::string& id) = 0;
  virtual base::Result<std::vector<File>> ListDirectory(const std::string& id) = 0;
  virtual base::Result<std::vector<DriveResponse>> ListDrives(const std::string& accountID) = 0;
  virtual base::Result<std::unique_ptr<ReadStream>> ReadFile(const std::string& id) = 0;

  // The client's type name ("BoxClient", "SFTPROClient", ...): a drive's
  // operator factory accepts only the client kind of its drive type.
  virtual std::string_view Kind() const = 0;
};

// Clients that hold a connection (the SFTP ones) are also closable.
class ClosableClient {
 public:
  virtual ~ClosableClient() = default;
  virtual base::Status Close() = 0;
};

// Clients that can put a whole file in place (the SFTP ones): written
// under a fresh name first, then renamed onto its target.
class ReplacingClient {
 public:
  virtual ~ReplacingClient() = default;
  // Creates the file; anything already at the path makes it fail.
  virtual base::Result<std::unique_ptr<WriteStream>> CreateNewFile(const std::string& path) = 0;
  // GetFileMetadata of path and CreateNewFile of newPath, in one round trip
  // where the server allows; each result is what its own call gives.
  virtual std::pair<base::Result<File>, base::Result<std::unique_ptr<WriteStream>>> GetMetadataAndCreateNew(
      const std::string& path, const std::string& newPath) = 0;
  // Without replace an existing target makes it fail.
  virtual base::Status Rename(const std::string& from, const std::string& to, bool replace) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  // Closes a stream that CreateNewFile gave for from and renames from onto
  // to without replacing anything there, in one round trip where the
  // server allows. A failed write or close leaves nothing at to.
  virtual base::Status CloseAndRename(WriteStream& stream, const std::string& from, const std::string& to) = 0;
};

// An entry as a listing gave it, checked before it goes out. A name that
// is "." or "..", holds a "/" or a NUL byte, or is empty where the ID is
// made from the name (idFromName), and an empty ID, would address another
// entry than the one listed: such an entry comes back refused, with type
// "unknown", no ID, its name as listed and the reason in Error.
File checkedListing(File listed, bool idFromName);

// Closes the client when it is closable; a close error is dropped.
void closeClient(const std::shared_ptr<OAuthClient>& client);

// One connected account. Shared by the registry and the drives mounted
// from it. Its JSON form is "id" followed by the five details members; the
// client is never serialised.
struct User {
  std::string ID;
  UserDetails Details;
  std::shared_ptr<OAuthClient> Client;
};
base::json::Value json_encode(const User& u);
base::Status json_decode(const base::json::Value& v, User& u);

using UserPtr = std::shared_ptr<User>;

class UserManagerInterface {
 public:
  virtual ~UserManagerInterface() = default;
  virtual base::Status AddUser(UserPtr user) = 0;
  virtual void ClearUser() = 0;
  virtual std::vector<UserPtr> GetAllUsers() = 0;
  virtual base::Result<UserPtr> GetUser(const std::string& id) = 0;
  virtual void RemoveUser(const std::string& id) = 0;
  virtual base::Status UpdateUser(const std::string& id, UserPtr user) = 0;
};

// The registry: records are shared, not copied, and clients are closed
// only after the lock is released.
class UserManager final : public UserManagerInterface {
 public:
  base::Status AddUser(UserPtr user) override;
  void ClearUser() override;
  std::vector<UserPtr> GetAllUsers() override;
  base::Result<UserPtr> GetUser(const std::string& id) override;
  void RemoveUser(const std::string& id) override;
  base::Status UpdateUser(const std::string& id, UserPtr user) override;

 private:
  std::shared_mutex mu_;
  std::map<std::string, UserPtr> users_;
};

std::shared_ptr<UserManager> NewUserManager();

// Registry keys: "<account id>-<provider>" for OAuth accounts and
// "<user>@<host as typed>:<port>" for SFTP servers.
std::string OAuthAccountID(const UserDetails& details);
std::string SFTPAccountID(const std::string& user, const std::string& host, int64_t port);

}  // namespace users
