// Access directories, their ACLs and the ACL entries in the persistent
// database.
#include <map>

#include <fmt/format.h>

#include "vmcontrol/storage/rows.h"
#include "vmcontrol/storage/store.h"

namespace vmcontrol::storage {

using base::sqlite::Database;
using base::sqlite::Row;
using base::sqlite::Value;

namespace {

// dirFromRow reads these columns by position and insertAccessDirectory binds its values in this
// order. A new column needs a change in both, and in the placeholder count of 8 there.
constexpr const char* kDirColumns =
    "`id`,`name`,`drive_id`,`path`,`acl_id`,`user_home`,`created_at`,`updated_at`";
// entryFromRow reads these by position. The insert in insertEntries names its own columns, because
// it leaves `id` to the database.
constexpr const char* kEntryColumns = "`id`,`acl_id`,`object_tag`,`object_name`,`object_id`,`perms`";

// The stored form of an ACL ID: its number, or empty text for none.
Value aclIDValue(const std::string& aclID) {
  if (aclID.empty()) return std::string();
  // The text must be a decimal number: "12" is bound as the integer 12.
  return static_cast<int64_t>(std::stoull(aclID));
}

// Brings the stored forms of an ACL ID to one text form: NULL and empty text both give "", the
// integer 12 gives "12". loadAccessDirectories depends on this when it uses the text as a map key.
std::string aclIDText(const Row& r, size_t i) {
  if (r.is_null(i)) return {};
  if (auto* n = std::get_if<int64_t>(&r.columns[i])) return std::to_string(*n);
  return r.text(i);
}

AccessDirectory dirFromRow(const Row& r) {
  AccessDirectory d;
  d.ID = r.text(0);
  d.Name = r.text(1);
  d.DriveID = r.text(2);
  d.Path = r.text(3);
  d.ACLID = aclIDText(r, 4);
  d.UserHome = r.integer(5) != 0;
  d.CreatedAt = rows::ParseTime(r, 6);
  d.UpdatedAt = rows::ParseTime(r, 7);
  return d;
}

agentcore::acls::Entry entryFromRow(const Row& r) {
  agentcore::acls::Entry e;
  e.ID = static_cast<uint64_t>(r.integer(0));
  e.ACLID = aclIDText(r, 1);
  e.ObjectTag = r.text(2);
  e.ObjectName = r.text(3);
  e.ObjectID = r.text(4);
  e.Perms = static_cast<agentcore::acls::Permission>(r.integer(5));
  return e;
}

// Tells an owner that was never filled in from a real one, so that insertEntries writes no blank
// owner row. One field that is set is enough to make the entry count.
bool entryIsEmpty(const agentcore::acls::Entry& e) {
  return e.ID == 0 && e.ACLID.empty() && e.ObjectTag.empty() && e.ObjectName.empty() && e.ObjectID.empty() &&
         e.Perms == 0;
}

// Stores the ACL's owner, users and groups as new rows of the ACL.
base::Status insertEntries(Database& db, agentcore::acls::ACL& acl) {
  // Writes the ACL's ID and the new row's ID back into the entry, so the caller's ACL ends up
  // matching what was stored. acl.ID must therefore be set before insertEntries is called.
  auto insert = [&](agentcore::acls::Entry& e) -> base::Status {
    e.ACLID = std::to_string(acl.ID);
    TRY_ASSIGN(auto r, db.exec("INSERT INTO `entries` (`acl_id`,`object_tag`,`object_name`,`object_id`,`perms`) "
                               "VALUES (?,?,?,?,?)",
                               {static_cast<int64_t>(acl.ID), e.ObjectTag, e.ObjectName, e.ObjectID,
                                static_cast<int64_t>(e.Perms)}));
    e.ID = static_cast<uint64_t>(r.last_insert_id);
    return {};
  };
  // Only the owner may be left out when blank; each user and group in the lists becomes a row.
  if (!entryIsEmpty(acl.Owner)) TRY(insert(acl.Owner));
  for (auto& e : acl.Users) TRY(insert(e));
  for (auto& e : acl.Groups) TRY(insert(e));
  return {};
}

}  // namespace

// Stores the ACL row first, because its generated ID is what the entries refer to, then the
// entries. The caller's ACL is changed in place and carries the new IDs afterwards. Several
// statements run here, so callers wrap it in a transaction.
base::Result<uint64_t> Store::insertACL(Database& db, agentcore::acls::ACL& acl) {
  // Entry IDs are always new: an ID from the caller never moves a stored
  // entry of another ACL.
  TRY_ASSIGN(auto r, db.exec("INSERT INTO `acls` (`other_perms`) VALUES (?)", {static_cast<int64_t>(acl.OtherPerms)}));
  acl.ID = static_cast<uint64_t>(r.last_insert_id);
  acl.Owner.ID = 0;
  for (auto& e : acl.Users) e.ID = 0;
  for (auto& e : acl.Groups) e.ID = 0;
  TRY(insertEntries(db, acl));
  return acl.ID;
}

base::Status Store::insertAccessDirectory(Database& db, AccessDirectory& dir) {
  // The ACL's content decides, not the ACLID passed in: a filled ACL always gets a new row and ID,
  // and an empty one clears ACLID, so an ID left over from the caller is never stored.
  if (!dir.ACL.IsEmpty()) {
    TRY_ASSIGN(uint64_t id, insertACL(db, dir.ACL));
    dir.ACLID = std::to_string(id);
  } else {
    dir.ACLID.clear();
  }
  // Read once, so that a new directory has equal creation and update times.
  auto now = rows::Now();
  dir.CreatedAt = now;
  dir.UpdatedAt = now;
  TRY(db.exec(fmt::format("INSERT INTO `access_directories` ({}) VALUES ({})", kDirColumns, rows::Placeholders(8)),
              {dir.ID, dir.Name, dir.DriveID, dir.Path, aclIDValue(dir.ACLID), static_cast<int64_t>(dir.UserHome),
               rows::FormatTime(dir.CreatedAt), rows::FormatTime(dir.UpdatedAt)}));
  return {};
}

// Loads the matching directories, then their ACLs, then the entries, and joins them in memory. The
// caller must already have the hold on the database, which spans all these queries. The text of
// where goes into the SQL as it is, so it must be fixed text with "?" marks whose values come in
// args; it may also end in ORDER BY and LIMIT.
base::Result<std::vector<AccessDirectory>> Store::loadAccessDirectories(Database& db, std::string_view where,
                                                                        const std::vector<Value>& args) {
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `access_directories`{}{}", kDirColumns,
                                              where.empty() ? "" : " WHERE ", where),
                                  args));
  std::vector<AccessDirectory> dirs;
  std::vector<std::string> aclIDs;
  for (const auto& r : found) {
    dirs.push_back(dirFromRow(r));
    if (!dirs.back().ACLID.empty()) aclIDs.push_back(dirs.back().ACLID);
  }
  // No directory names an ACL, so there is nothing to look up and no IN list to build.
  if (aclIDs.empty()) return dirs;
  std::vector<Value> ids;
  // Two directories with the same ACL put its ID in the list twice; IN still returns the row once.
  for (const auto& id : aclIDs) ids.push_back(aclIDValue(id));
  // Keyed by the ID as decimal text, the form that both the directories and the entries carry
  // after aclIDText.
  std::map<std::string, agentcore::acls::ACL> byID;
  TRY_ASSIGN(auto aclRows, db.query(fmt::format("SELECT `id`,`other_perms` FROM `acls` WHERE `id` IN ({})",
                                                rows::Placeholders(ids.size())),
                                    ids));
  for (const auto& r : aclRows) {
    agentcore::acls::ACL a;
    a.ID = static_cast<uint64_t>(r.integer(0));
    a.OtherPerms = static_cast<agentcore::acls::Permission>(r.integer(1));
    byID[std::to_string(a.ID)] = a;
  }
  // One query for each tag, so the tag alone decides which part of the ACL receives the rows.
  for (auto tag : {agentcore::acls::kOwnerTag, agentcore::acls::kUsersTag, agentcore::acls::kGroupsTag}) {
    // The tag follows the IDs because its "?" comes last: ACLs 3 and 7 give the arguments 3, 7,
    // tag.
    std::vector<Value> a = ids;
    a.push_back(std::string(tag));
    TRY_ASSIGN(auto entryRows, db.query(fmt::format("SELECT {} FROM `entries` WHERE `acl_id` IN ({}) AND object_tag = ?",
                                                    kEntryColumns, rows::Placeholders(ids.size())),
                                        a));
    for (const auto& r : entryRows) {
      agentcore::acls::Entry e = entryFromRow(r);
      auto it = byID.find(e.ACLID);
      // An entry can name an ACL that has no row in `acls`; it is dropped.
      if (it == byID.end()) continue;
      if (tag == agentcore::acls::kOwnerTag) {
        // Owner counts as unset while its tag is empty, so further owner entries do not replace
        // it.
        if (it->second.Owner.ObjectTag.empty()) it->second.Owner = std::move(e);  // the first owner entry
      } else if (tag == agentcore::acls::kUsersTag) {
        it->second.Users.push_back(std::move(e));
      } else {
        it->second.Groups.push_back(std::move(e));
      }
    }
  }
  // Copied, not moved, since several directories may share one ACL. A directory whose ACL row was
  // not found keeps its ACLID and a default ACL.
  for (auto& d : dirs)
    if (auto it = byID.find(d.ACLID); it != byID.end()) d.ACL = it->second;
  return dirs;
}

base::Result<std::vector<AccessDirectory>> Store::GetAllAccessDirectories() {
  ZR_PERSIST_SHARED();
  return loadAccessDirectories(db, "", {});
}

base::Result<std::vector<AccessDirectory>> Store::GetAccessDirectoriesForUser(const std::string& userID) {
  // The group look-up takes and releases its own hold first.
  TRY_ASSIGN(auto groups, GetGroupsForUser(userID));
  // The order must follow the "?" marks in the SQL below: user and owner tag, user and users tag,
  // the group IDs, groups tag. A user in two groups gives 4 + 2 + 1 = 7 arguments.
  std::vector<Value> args{userID, std::string(agentcore::acls::kOwnerTag), userID,
                          std::string(agentcore::acls::kUsersTag)};
  for (const auto& g : groups) args.push_back(g.ID);
  args.push_back(std::string(agentcore::acls::kGroupsTag));
  // IN (NULL) matches no row, so without groups the last branch is false while the statement stays
  // valid and the groups tag still has its mark.
  std::string in = groups.empty() ? "NULL" : rows::Placeholders(groups.size());
  ZR_PERSIST_SHARED();
  return loadAccessDirectories(
      db,
      fmt::format("access_directories.acl_id IN (SELECT acl_id FROM entries WHERE (object_id = ? AND object_tag = ?) "
                  "OR (object_id = ? AND object_tag = ?) OR (object_id IN ({}) AND object_tag = ?))",
                  in),
      args);
}

base::Result<AccessDirectory> Store::GetAccessDirectoryByID(const std::string& id) {
  ZR_PERSIST_SHARED();
  // The order and limit travel inside the condition text, which loadAccessDirectories puts right
  // after WHERE.
  TRY_ASSIGN(auto found, loadAccessDirectories(db, "id = ? ORDER BY `id` LIMIT 1", {id}));
  if (found.empty()) return base::fail(std::string(kRecordNotFound));
  return std::move(found.front());
}

base::Result<std::vector<AccessDirectory>> Store::GetAccessDirectoriesForDrive(const std::string& driveID) {
  ZR_PERSIST_SHARED();
  return loadAccessDirectories(db, "drive_id = ?", {driveID});
}

base::Result<AccessDirectory> Store::CreateAccessDirectory(AccessDirectory dir) {
  ZR_PERSIST_EXCLUSIVE();
  // The insert changes dir through the reference, so the copy returned below carries the new ACL
  // IDs and times. The directory's own ID is stored as the caller gave it.
  TRY(db.transaction([&](Database& tx) { return insertAccessDirectory(tx, dir); }));
  return dir;
}

base::Status Store::CreateOrUpdateAccessDirectory(AccessDirectory dir) {
  ZR_PERSIST_EXCLUSIVE();
  // Drive, name and path together identify the directory here. The exclusive hold covers both this
  // look-up and the insert, so no other holder can add the same directory in between.
  auto found = db.query(
      "SELECT `id` FROM `access_directories` WHERE `drive_id` = ? AND `name` = ? AND `path` = ? ORDER BY `id` LIMIT 1",
      {dir.DriveID, dir.Name, dir.Path});
  if (!found) return base::fail(PersistFailed(std::move(found.error())));
  // A directory already there is left as it is, its ACL included.
  if (!found->empty()) return {};
  auto st = db.transaction([&](Database& tx) { return insertAccessDirectory(tx, dir); });
  if (!st) return base::fail(PersistFailed(std::move(st.error())));
  return {};
}

base::Status Store::UpdateAccessDirectoryName(const std::string& id, const std::string& name) {
  ZR_PERSIST_EXCLUSIVE();
  if (id.empty()) return base::fail(std::string(kWhereConditionsRequired));
  // An ID that matches no row still succeeds, as the number of changed rows is not looked at.
  TRY(db.exec("UPDATE `access_directories` SET `name` = ?,`updated_at` = ? WHERE `id` = ?",
              {name, rows::FormatTime(rows::Now()), id}));
  return {};
}

base::Status Store::UpdateAccessDirectoryACL(const std::string& id, agentcore::acls::ACL acl) {
  ZR_PERSIST_EXCLUSIVE();
  TRY(db.transaction([&](Database& tx) -> base::Status {
    // An ID the ACL carries stays its ID; a stored one makes the insert fail.
    Value aclID = acl.ID ? Value(static_cast<int64_t>(acl.ID)) : Value(nullptr);
    // A null ID lets the database choose one; last_insert_id then gives the ID used in either
    // case.
    TRY_ASSIGN(auto r, tx.exec("INSERT INTO `acls` (`id`,`other_perms`) VALUES (?,?)",
                               {aclID, static_cast<int64_t>(acl.OtherPerms)}));
    acl.ID = static_cast<uint64_t>(r.last_insert_id);
    acl.Owner.ID = 0;
    for (auto& e : acl.Users) e.ID = 0;
    for (auto& e : acl.Groups) e.ID = 0;
    return insertEntries(tx, acl);
  }));
  if (id.empty()) return base::fail(std::string(kWhereConditionsRequired));
  // Points the directory at the row just stored. The lambda set acl.ID through its reference, so
  // this has to come after the transaction.
  TRY(db.exec("UPDATE `access_directories` SET `acl_id` = ?,`updated_at` = ? WHERE `id` = ?",
              {static_cast<int64_t>(acl.ID), rows::FormatTime(rows::Now()), id}));
  return {};
}

base::Status Store::DeleteAccessDirectory(const std::string& id) {
  ZR_PERSIST_EXCLUSIVE();
  if (id.empty()) return base::fail(std::string(kWhereConditionsRequired));
  TRY(db.exec("DELETE FROM `access_directories` WHERE `id` = ?", {id}));
  return {};
}

base::Status Store::DeleteHomeAccessDirectoryForUser(const std::string& userID) {
  // A delete: the exclusive hold. No database: nothing to delete.
  base::WriterLock lock(mPersist_);
  if (!persistDB_) return {};
  // Both conditions must hold: the user is the owner in the directory's ACL, and the directory is
  // marked as a user home. Homes the user can merely reach through a users or groups entry stay.
  TRY(
      persistDB_->exec("DELETE FROM `access_directories` WHERE access_directories.acl_id IN (SELECT acl_id FROM "
                       "entries WHERE (object_id = ? AND object_tag = ?)) AND access_directories.user_home = ?",
                       {userID, std::string(agentcore::acls::kOwnerTag), int64_t{1}}));
  return {};
}

// Hands owner entries of the deleted user to the new owner. Entries that list the deleted user
// under another tag are not changed. An empty new ID or name means that column keeps its value.
base::Status Store::FixEntriesOfDeletedUser(const std::string& newOwnerID, const std::string& newOwnerName,
                                            const std::string& deletedUserID) {
  ZR_PERSIST_EXCLUSIVE();
  std::string sets;
  std::vector<Value> args;
  if (!newOwnerID.empty()) {
    sets += "`object_id` = ?";
    args.push_back(newOwnerID);
  }
  if (!newOwnerName.empty()) {
    // The comma is needed only after a first assignment. With both values given the text is
    // "`object_id` = ?,`object_name` = ?", and args grows in the same order.
    sets += std::string(sets.empty() ? "" : ",") + "`object_name` = ?";
    args.push_back(newOwnerName);
  }
  // With nothing to set, the UPDATE would have an empty SET list.
  if (sets.empty()) return {};
  // The values for WHERE go in after those for SET, matching the order of the marks.
  args.push_back(std::string(agentcore::acls::kOwnerTag));
  args.push_back(deletedUserID);
  TRY(db.exec(fmt::format("UPDATE `entries` SET {} WHERE `object_tag` = ? AND `object_id` = ?", sets), args));
  return {};
}

}  // namespace vmcontrol::storage
