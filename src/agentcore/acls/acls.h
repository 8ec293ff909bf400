// The agent's access-control list of a folder: its owner, the rights of
// agent users and groups on it, and what everybody else may do.
//
// Plain values that read themselves only; safe to share between threads
// while nobody changes them. Identifiers compare byte for byte; entries keep
// the order they were given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/msgpack.h"

namespace agentcore::acls {

// The rights of one entry (32 bits; a different type from the user
// permission bits). Only the low three bits answer the access tests.
using Permission = uint32_t;

inline constexpr Permission AclExecute = 1;
inline constexpr Permission AclWrite = 2;
inline constexpr Permission AclRead = 4;
inline constexpr Permission AclFullControl = 8;
inline constexpr Permission AclDelete = 16;
inline constexpr Permission AclOwner = 32;
inline constexpr Permission AclModify = 64;
inline constexpr Permission AclTraverse = 128;
inline constexpr Permission AclListDirectory = 256;
inline constexpr Permission AclReadAttributes = 512;
inline constexpr Permission AclReadExtendedAttributes = 1024;
inline constexpr Permission AclCreateFiles = 2048;
inline constexpr Permission AclCreateDirectories = 4096;
inline constexpr Permission AclWriteAttributes = 8192;
inline constexpr Permission AclWriteExtendedAttributes = 16384;
inline constexpr Permission AclReadPermissions = 32768;
inline constexpr Permission AclChangePermissions = 65536;
inline constexpr Permission AclTakeOwnership = 131072;

// Tags of the three lists, also the object_tag column of stored entries.
inline constexpr std::string_view kOwnerTag = "UserObj";
inline constexpr std::string_view kUsersTag = "UsersObj";
inline constexpr std::string_view kGroupsTag = "GroupObj";

struct Entry {
  uint64_t ID = 0;         // not on the wire
  std::string ACLID;       // not on the wire; the owning ACL's ID in decimal
  std::string ObjectTag;   // not on the wire
  std::string ObjectName;  // not on the wire; the system account or group name
  std::string ObjectID;    // "objectID"
  Permission Perms = 0;    // "perms"
};
ZR_JSON_FIELDS(Entry, ZR_FIELD(ObjectID, "objectID"), ZR_FIELD(Perms, "perms"))

struct ACL {
  uint64_t ID = 0;             // not on the wire
  Entry Owner;                 // "owner"
  std::vector<Entry> Users;    // "users"
  std::vector<Entry> Groups;   // "groups"; the first is the primary group
  Permission OtherPerms = 0;   // "otherPerms"

  bool HasReadAccess(std::string_view id) const;
  bool HasWriteAccess(std::string_view id) const;
  bool HasExecuteAccess(std::string_view id) const;
  // The first group entry, else the entry of the member-less group "Nobody".
  Entry GetPrimaryGroupEntry() const;
  // The group entries after the first.
  std::vector<Entry> GetExtraGroupsEntries() const;
  // OR over ids: 40 for the owner's ID, else getPerms.
  Permission GetUnionOfPermsForMultipleIds(const std::vector<std::string>& ids) const;
  // The first user entry naming id, else the first group entry, else OtherPerms.
  Permission getPerms(std::string_view id) const;

  // True when any field is set (the store then keeps an ACL row).
  bool IsEmpty() const;
};
ZR_JSON_FIELDS(ACL, ZR_FIELD(Owner, "owner"), ZR_FIELD(Users, "users"), ZR_FIELD(Groups, "groups"),
               ZR_FIELD(OtherPerms, "otherPerms"))

// The ACL of a user's home folder: the user as owner with full control.
ACL NewHomeACL(std::string userID, std::string accountName);

}  // namespace agentcore::acls
