// Who acts on the agent: users, groups and the session of a connection.
//
// The records travel under the same keys in MessagePack and JSON. Plain
// values: a record shared between threads must not be changed while used.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json_record.h"
#include "base/msgpack.h"
#include "vmcontrol/permissions/permissions.h"

namespace vmcontrol::connection {

using Time = std::chrono::system_clock::time_point;

struct Group;

struct UserInfo {
  std::string ID;                                          // "id"
  Time CreatedAt;                                          // "addedAt"
  Time UpdatedAt;                                          // "updatedAt"
  base::Bytes PublicKeyDER;                                // "publicKeyDER"
  permissions::Role Role;                                  // "role"
  permissions::Permission Permissions;                     // "permissions"
  std::string AccountName;                                 // "accountName"
  std::string FullName;                                    // "fullName"
  std::string HomeFolder;                                  // "homeFolder"
  bool Imported = false;                                   // "imported"
  std::string Password;                                    // "Password"; in memory only, never filled
  std::vector<Group> Groups;                               // "groups", left out when empty

  // True when every bit of p is set in Permissions.
  bool HasPermission(permissions::Permission p) const { return Permissions.Has(p); }
};

struct Group {
  std::string ID;                 // "id"
  Time CreatedAt;                 // "createdAt"
  Time UpdatedAt;                 // "updatedAt"
  std::string Name;               // "name"
  std::vector<UserInfo> Members;  // "members"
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
  std::string ID;                   // not written
  Time Zoruruded;                   // "connected"
  Time LastAction;                  // "lastAction"
  std::shared_ptr<UserInfo> User;   // "user"; always set

  bool HasPermission(permissions::Permission p) const { return User && User->HasPermission(p); }
  // True for any role other than RoleUser.
  bool CanManage() const { return User && User->Role != permissions::RoleUser; }
};

ZR_JSON_FIELDS(Session, ZR_FIELD(Zoruruded, "connected"), ZR_FIELD(LastAction, "lastAction"),
               ZR_FIELD(User, "user"))

// Users indexed by ID; a later entry with the same ID replaces an earlier one.
inline std::map<std::string, UserInfo> GetMapFromSlice(const std::vector<UserInfo>& users) {
  std::map<std::string, UserInfo> out;
  for (const auto& u : users) out[u.ID] = u;
  return out;
}

}  // namespace vmcontrol::connection
