/*
 * Answers what an identifier may do on a folder by looking it up among the ACL's entries. The
 * three access tests let the owner through by ID alone and otherwise test one bit of what getPerms
 * finds; the union over several IDs uses the same lookup.
 */
#include "agentcore/acls/acls.h"

namespace agentcore::acls {

// The first match ends the search, even with Perms 0: such a user entry hides a group entry or
// OtherPerms that would grant more.
Permission ACL::getPerms(std::string_view id) const {
  for (const auto& e : Users)
    if (e.ObjectID == id) return e.Perms;
  for (const auto& e : Groups)
    if (e.ObjectID == id) return e.Perms;
  return OtherPerms;
}

bool ACL::HasReadAccess(std::string_view id) const { return id == Owner.ObjectID || (getPerms(id) & AclRead); }
bool ACL::HasWriteAccess(std::string_view id) const { return id == Owner.ObjectID || (getPerms(id) & AclWrite); }
bool ACL::HasExecuteAccess(std::string_view id) const {
  return id == Owner.ObjectID || (getPerms(id) & AclExecute);
}

Entry ACL::GetPrimaryGroupEntry() const {
  if (!Groups.empty()) return Groups.front();
  Entry nobody;
  nobody.ObjectTag = std::string(kGroupsTag);
  nobody.ObjectName = "Nobody";
  nobody.ObjectID = "Nobody";
  return nobody;
}

std::vector<Entry> ACL::GetExtraGroupsEntries() const {
  if (Groups.size() <= 1) return {};
  return std::vector<Entry>(Groups.begin() + 1, Groups.end());
}

// The owner plus a user with 5 gives 40 | 5 = 45; an empty list gives 0, not OtherPerms.
Permission ACL::GetUnionOfPermsForMultipleIds(const std::vector<std::string>& ids) const {
  Permission out = 0;
  for (const auto& id : ids) out |= id == Owner.ObjectID ? (AclFullControl | AclOwner) : getPerms(id);
  return out;
}

bool ACL::IsEmpty() const {
  auto empty_entry = [](const Entry& e) {
    return e.ID == 0 && e.ACLID.empty() && e.ObjectTag.empty() && e.ObjectName.empty() && e.ObjectID.empty() &&
           e.Perms == 0;
  };
  return ID == 0 && empty_entry(Owner) && Users.empty() && Groups.empty() && OtherPerms == 0;
}

// Full control (8) sets none of the bits the access tests read; the owner passes those by ID.
ACL NewHomeACL(std::string userID, std::string accountName) {
  ACL acl;
  acl.Owner.ObjectTag = std::string(kOwnerTag);
  acl.Owner.ObjectName = std::move(accountName);
  acl.Owner.ObjectID = std::move(userID);
  acl.Owner.Perms = AclFullControl;
  return acl;
}

}  // namespace agentcore::acls
