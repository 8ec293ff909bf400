// Who acts on the agent: users, groups and the session of a connection,
// with the pure functions that go with them.
//
// The records travel under the same keys in MessagePack and JSON and are
// the rows of the agent store (tables user_infos, groups and the join table
// group_membership). Plain values: a record shared between threads must not
// be changed while it is used. The functions keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/permissions/permissions.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/msgpack.h"

namespace agentcore::users {

using Time = std::chrono::system_clock::time_point;

struct Group;

struct UserInfo {
  std::string ID;                       // "id"
  Time CreatedAt;                       // "addedAt"
  Time UpdatedAt;                       // "updatedAt"
  base::Bytes PublicKeyDER;             // "publicKeyDER"
  permissions::Role Role;               // "role"
  permissions::Permission Permissions;  // "permissions"
  std::string AccountName;              // "accountName"
  std::string FullName;                 // "fullName"
  std::string HomeFolder;               // "homeFolder"
  bool Imported = false;                // "imported"
  std::string Password;                 // "Password"; in memory only, never filled
  std::vector<Group> Groups;            // "groups", left out when empty

  // True when every bit of p is set in Permissions.
  bool HasPermission(permissions::Permission p) const { return Permissions.Has(p); }
  // GetLinuxID of ID.
  uint32_t UID() const;
};

struct Group {
  std::string ID;                 // "id"
  Time CreatedAt;                 // "createdAt"
  Time UpdatedAt;                 // "updatedAt"
  std::string Name;               // "name"
  std::vector<UserInfo> Members;  // "members"

  // GetLinuxID of Name.
  uint32_t GID() const;
};

ZR_JSON_FIELDS(UserInfo, ZR_FIELD(ID, "id"), ZR_FIELD(CreatedAt, "addedAt"), ZR_FIELD(UpdatedAt, "updatedAt"),
               ZR_FIELD(PublicKeyDER, "publicKeyDER"), ZR_FIELD(Role, "role"),
               ZR_FIELD(Permissions, "permissions"), ZR_FIELD(AccountName, "accountName"),
               ZR_FIELD(FullName, "fullName"), ZR_FIELD(HomeFolder, "homeFolder"), ZR_FIELD(Imported, "imported"),
               ZR_FIELD(Password, "Password"), ZR_FIELD(Groups, "groups", base::json::kOmitEmpty))
ZR_JSON_FIELDS(Group, ZR_FIELD(ID, "id"), ZR_FIELD(CreatedAt, "createdAt"), ZR_FIELD(UpdatedAt, "updatedAt"),
               ZR_FIELD(Name, "name"), ZR_FIELD(Members, "members"))

// One peer connection's session; made by the connection, never stored.
struct Session {
  std::string ID;                  // not written
  Time Zoruruded;                  // "connected"
  Time LastAction;                 // "lastAction"
  std::shared_ptr<UserInfo> User;  // "user"; always set

  bool HasPermission(permissions::Permission p) const { return User && User->HasPermission(p); }
  // True for any role other than RoleUser.
  bool CanManage() const { return User && User->Role != permissions::RoleUser; }
};

ZR_JSON_FIELDS(Session, ZR_FIELD(Zoruruded, "connected"), ZR_FIELD(LastAction, "lastAction"),
               ZR_FIELD(User, "user"))

// Users indexed by ID; a later entry with the same ID replaces an earlier one.
std::map<std::string, UserInfo> GetMapFromSlice(const std::vector<UserInfo>& users);

// The operating-system number of a user (from its ID) or a group (from its
// name): the first four bytes of SHA-256 read little-endian and masked to 31
// bits, hashed again while below 65536. Always in 65536 .. 2147483647.
uint32_t GetLinuxID(std::string_view text);

// A new group with a fresh version-4 UUID, the name, zero times and no
// members; a failure of the random source is returned unchanged.
base::Result<Group> NewGroup(std::string name);

// Over 32 bytes: ErrGroupNameTooLong; not ^[A-Za-z0-9-_.]+$: ErrGroupNameInvalid.
base::Status ValidateGroupName(std::string_view name);
// The two shared errors ValidateGroupName reports.
const base::Error& ErrGroupNameTooLong();
const base::Error& ErrGroupNameInvalid();
// "user-dne": no user has the ID or name asked for.
const base::Error& ErrUserDNE();

}  // namespace agentcore::users
