// Users, groups and their memberships in the persistent database.
#include <map>
#include <set>

#include <fmt/format.h>

#include "vmcontrol/storage/rows.h"
#include "vmcontrol/storage/store.h"

namespace vmcontrol::storage {

using base::sqlite::Database;
using base::sqlite::Row;
using base::sqlite::Value;

namespace {

// Column order is a contract: userFromRow reads these ten columns by position, userValues binds
// them in the same order, and the inserts ask for 10 placeholders by number. queryGroups repeats
// the list with a `u.` prefix. A new column has to be added in all of these places at once.
constexpr const char* kUserColumns =
    "`id`,`created_at`,`updated_at`,`public_key_der`,`role`,`permissions`,`account_name`,`full_name`,"
    "`home_folder`,`imported`";
// groupFromRow reads by this order. The inserts bind four values in it, and groupsOfUser spells
// out the same four columns with a `g.` prefix.
constexpr const char* kGroupColumns = "`id`,`created_at`,`updated_at`,`name`";

// `at` is the index of the user's first column, so that a join can put other columns in front;
// queryGroups passes 1 because its column 0 is the group ID.
UserInfo userFromRow(const Row& r, size_t at = 0) {
  UserInfo u;
  u.ID = r.text(at);
  u.CreatedAt = rows::ParseTime(r, at + 1);
  u.UpdatedAt = rows::ParseTime(r, at + 2);
  u.PublicKeyDER = r.blob(at + 3);
  // The cast keeps the low 8 bits of the stored integer.
  u.Role = agentcore::permissions::Role(static_cast<uint8_t>(r.integer(at + 4)));
  // SQLite integers are signed 64-bit, so a mask with all 64 bits set is stored as -1; this cast
  // restores the same bits.
  u.Permissions = agentcore::permissions::Permission(static_cast<uint64_t>(r.integer(at + 5)));
  u.AccountName = r.text(at + 6);
  u.FullName = r.text(at + 7);
  u.HomeFolder = r.text(at + 8);
  u.Imported = r.integer(at + 9) != 0;
  return u;
}

Group groupFromRow(const Row& r, size_t at = 0) {
  Group g;
  g.ID = r.text(at);
  g.CreatedAt = rows::ParseTime(r, at + 1);
  g.UpdatedAt = rows::ParseTime(r, at + 2);
  g.Name = r.text(at + 3);
  return g;
}

// Values for an insert over kUserColumns, in that order. Groups and Password are not part of the
// row: memberships have their own table, and the password is not written here.
std::vector<Value> userValues(const UserInfo& u) {
  return {u.ID,
          rows::FormatTime(u.CreatedAt),
          rows::FormatTime(u.UpdatedAt),
          u.PublicKeyDER,
          static_cast<int64_t>(u.Role.Value()),
          static_cast<int64_t>(u.Permissions.Value()),
          u.AccountName,
          u.FullName,
          u.HomeFolder,
          static_cast<int64_t>(u.Imported)};
}

// A time whose count since the epoch is zero counts as unset and is filled in; a time already set
// is kept. Both fields share one reading of the clock, so a fresh record gets equal times.
void stampTimes(agentcore::users::Time& created, agentcore::users::Time& updated) {
  auto now = rows::Now();
  if (created.time_since_epoch().count() == 0) created = now;
  if (updated.time_since_epoch().count() == 0) updated = now;
}

// Inserts the user row unless one has its ID (association rows).
base::Status insertUserIfMissing(Database& db, UserInfo u) {
  // The record is taken by value, so the stamped times stay in this copy and the caller's record
  // is unchanged. When the insert below meets an existing row, that row keeps its stored fields,
  // even where the caller's differ.
  stampTimes(u.CreatedAt, u.UpdatedAt);
  TRY(db.exec(fmt::format("INSERT INTO `user_infos` ({}) VALUES ({}) ON CONFLICT DO NOTHING", kUserColumns,
                          rows::Placeholders(10)),
              userValues(u)));
  return {};
}

// As with insertUserIfMissing, a group already stored keeps its name and times, and the caller's
// copy is not stamped.
base::Status insertGroupIfMissing(Database& db, Group g) {
  stampTimes(g.CreatedAt, g.UpdatedAt);
  TRY(db.exec(fmt::format("INSERT INTO `groups` ({}) VALUES (?,?,?,?) ON CONFLICT DO NOTHING", kGroupColumns),
              {g.ID, rows::FormatTime(g.CreatedAt), rows::FormatTime(g.UpdatedAt), g.Name}));
  return {};
}

// A clash with an existing row is not an error, so callers can add a member again without checking
// first.
base::Status insertMembership(Database& db, const std::string& groupID, const std::string& userID) {
  TRY(db.exec("INSERT INTO `group_membership` (`group_id`,`user_info_id`) VALUES (?,?) ON CONFLICT DO NOTHING",
              {groupID, userID}));
  return {};
}

// The row and its groups; the record gets the stored times.
base::Status insertUser(Database& db, UserInfo& u) {
  // Stamping comes before the transaction and acts on the caller's record, so the times stay set
  // there even if the insert then fails.
  stampTimes(u.CreatedAt, u.UpdatedAt);
  return db.transaction([&](Database& tx) -> base::Status {
    // No conflict clause here, unlike insertUserIfMissing: adding a user whose ID is already
    // stored is an error.
    TRY(tx.exec(fmt::format("INSERT INTO `user_infos` ({}) VALUES ({})", kUserColumns, rows::Placeholders(10)),
                userValues(u)));
    for (const auto& g : u.Groups) {
      // The group row is made before the membership that refers to it, so a user may name a group
      // that is not stored yet.
      TRY(insertGroupIfMissing(tx, g));
      TRY(insertMembership(tx, g.ID, u.ID));
    }
    return {};
  });
}

// The member-changing methods use this wrapper in place of PersistFailed, so their failures do not
// carry the "persist-failed" code at the outer level.
base::Error membersFailed(base::Error err) { return base::Error::wrap("failed to update group members", std::move(err)); }

// The fields of UserInfo and their columns; the primary key is not among
// the columns a change may name.
const std::map<std::string, std::string, std::less<>>& userChangeColumns() {
  // Both spellings of a field lead to one column name. ModifyUser puts only these mapped names
  // into its SQL text, never the caller's key, and a key missing here, such as "id", is refused.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"CreatedAt", "created_at"},     {"created_at", "created_at"},   {"UpdatedAt", "updated_at"},
      {"updated_at", "updated_at"},    {"PublicKeyDER", "public_key_der"}, {"public_key_der", "public_key_der"},
      {"Role", "role"},                {"role", "role"},               {"Permissions", "permissions"},
      {"permissions", "permissions"},  {"AccountName", "account_name"}, {"account_name", "account_name"},
      {"FullName", "full_name"},       {"full_name", "full_name"},     {"HomeFolder", "home_folder"},
      {"home_folder", "home_folder"},  {"Imported", "imported"},       {"imported", "imported"},
  };
  return m;
}

// Shared by AppendGroupMembers and ReplaceGroupMembers, which hold the exclusive lock. The group's
// `updated_at` moves even when the list is empty, and users without a row are inserted before
// their membership.
base::Status appendMembers(Database& db, const std::string& groupID, const std::vector<UserInfo>& users) {
  if (groupID.empty()) return base::fail(std::string(kWhereConditionsRequired));
  return db.transaction([&](Database& tx) -> base::Status {
    TRY(tx.exec("UPDATE `groups` SET `updated_at` = ? WHERE `id` = ?", {rows::FormatTime(rows::Now()), groupID}));
    for (const auto& u : users) {
      TRY(insertUserIfMissing(tx, u));
      TRY(insertMembership(tx, groupID, u.ID));
    }
    return {};
  });
}

// Keeps order and duplicates, so the size of the result gives the number of placeholders to write.
std::vector<std::string> idsOf(const std::vector<UserInfo>& users) {
  std::vector<std::string> ids;
  for (const auto& u : users) ids.push_back(u.ID);
  return ids;
}

}  // namespace

// ---- unlocked reads ----

base::Result<std::vector<UserInfo>> Store::queryUsers(Database& db, std::string_view where,
                                                      const std::vector<Value>& args) {
  // `where` becomes part of the SQL text, so it must be a fragment written in code, with its
  // values passed through `args` in placeholder order. Empty text selects all rows. The users
  // returned have no Groups filled in; findUser does that.
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `user_infos`{}{} ORDER BY `created_at`", kUserColumns,
                                              where.empty() ? "" : " WHERE ", where),
                                  args));
  std::vector<UserInfo> out;
  for (const auto& r : found) out.push_back(userFromRow(r));
  return out;
}

base::Result<std::vector<Group>> Store::groupsOfUser(Database& db, const std::string& userID) {
  // The inner join drops memberships whose group has no row. The groups come in no set order and
  // without their Members.
  TRY_ASSIGN(auto found,
             db.query("SELECT g.`id`,g.`created_at`,g.`updated_at`,g.`name` FROM `group_membership` m JOIN `groups` g "
                      "ON g.`id` = m.`group_id` WHERE m.`user_info_id` = ?",
                      {userID}));
  std::vector<Group> out;
  for (const auto& r : found) out.push_back(groupFromRow(r));
  return out;
}

base::Result<UserInfo> Store::findUser(Database& db, std::string_view column, const std::string& value) {
  // The column name is formatted into the statement and must therefore come from code; the value
  // is bound. If several rows match, as may happen for an account name, the one with the earliest
  // `created_at` wins, then the lowest `id`.
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `user_infos` WHERE `{}` = ? ORDER BY `created_at`,`id` "
                                              "LIMIT 1",
                                              kUserColumns, column),
                                  {value}));
  if (found.empty()) return base::fail(ErrUserDNE());
  UserInfo u = userFromRow(found.front());
  TRY_ASSIGN(u.Groups, groupsOfUser(db, u.ID));
  return u;
}

base::Result<std::vector<Group>> Store::queryGroups(Database& db, std::string_view where,
                                                    const std::vector<Value>& args) {
  // Two queries serve any number of groups: the first reads the groups, the second all their
  // members. `index` maps a group ID to its place in `groups`; with groups a and b it holds a=0
  // and b=1, so a member row for b lands in groups[1].
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `groups`{}{} ORDER BY `created_at`,`id`", kGroupColumns,
                                              where.empty() ? "" : " WHERE ", where),
                                  args));
  std::vector<Group> groups;
  std::map<std::string, size_t> index;
  for (const auto& r : found) {
    index[r.text(0)] = groups.size();
    groups.push_back(groupFromRow(r));
  }
  // Without groups there are no members to look up, and the IN list below would have no
  // placeholders.
  if (groups.empty()) return groups;
  std::vector<std::string> ids;
  for (const auto& g : groups) ids.push_back(g.ID);
  TRY_ASSIGN(auto members,
             db.query(fmt::format("SELECT m.`group_id`,{} FROM `group_membership` m JOIN `user_infos` u ON u.`id` = "
                                  "m.`user_info_id` WHERE m.`group_id` IN ({})",
                                  "u.`id`,u.`created_at`,u.`updated_at`,u.`public_key_der`,u.`role`,u.`permissions`,"
                                  "u.`account_name`,u.`full_name`,u.`home_folder`,u.`imported`",
                                  rows::Placeholders(ids.size())),
                      rows::TextArgs(ids)));
  // The IN list limits the rows to IDs already in `index`, so the lookup finds an existing place.
  // User columns start at 1, after the group ID. These members carry no Groups of their own.
  for (const auto& r : members) groups[index[r.text(0)]].Members.push_back(userFromRow(r, 1));
  return groups;
}

base::Result<Group> Store::findGroupByID(Database& db, const std::string& id) {
  TRY_ASSIGN(auto found, queryGroups(db, "`id` = ?", {id}));
  if (found.empty()) return base::fail(ErrGroupDNE());
  return std::move(found.front());
}

// ---- users ----

base::Status Store::AddUser(UserInfo& user) {
  // Takes the exclusive hold and provides `db` for the rest of the method. The lock must not be
  // taken twice, which is why the helpers receive a Database and do no locking themselves.
  ZR_PERSIST_EXCLUSIVE();
  if (auto st = insertUser(db, user); !st) return base::fail(PersistFailed(std::move(st.error())));
  return {};
}

// For a stored ID nothing is written: the caller's record is replaced by the stored row, keeping
// the Groups and Password it came with. For a new ID the user gets PermAll and a fresh creation
// time, and is inserted with its groups. The lookup and the insert share one exclusive hold, so no
// other call on this store can add the same ID in between.
base::Status Store::UserCreateOrUpdatePermissions(UserInfo& user) {
  ZR_PERSIST_EXCLUSIVE();
  auto found = db.query(fmt::format("SELECT {} FROM `user_infos` WHERE `id` = ? ORDER BY `id` LIMIT 1", kUserColumns),
                        {user.ID});
  if (!found) return base::fail(PersistFailed(std::move(found.error())));
  if (!found->empty()) {
    UserInfo stored = userFromRow(found->front());
    stored.Groups = std::move(user.Groups);
    stored.Password = std::move(user.Password);
    user = std::move(stored);
    return {};
  }
  user.Permissions = agentcore::permissions::PermAll;
  user.CreatedAt = rows::Now();
  if (auto st = insertUser(db, user); !st) return base::fail(PersistFailed(std::move(st.error())));
  return {};
}

base::Status Store::RemoveUser(const std::string& id) {
  ZR_PERSIST_EXCLUSIVE();
  auto st = db.transaction([&](Database& tx) -> base::Status {
    if (id.empty()) return base::fail(std::string(kWhereConditionsRequired));
    TRY(tx.exec("DELETE FROM `user_infos` WHERE `id` = ?", {id}));
    // Entries for users and groups share one table, so the tag is needed beside the ID to leave a
    // group's entries alone.
    TRY(tx.exec("DELETE FROM `entries` WHERE `object_id` = ? AND `object_tag` = ?",
                {id, std::string(agentcore::acls::kUsersTag)}));
    return {};
  });
  if (!st) return base::fail(PersistFailed(std::move(st.error())));
  return {};
}

base::Status Store::ModifyUser(const std::string& id, const users::UserChanges& changes) {
  std::string sets;
  std::vector<Value> args;
  std::set<std::string> seen;
  for (const auto& [key, value] : changes) {
    // An unknown key ends the call before the lock is taken and before any write, with a plain
    // error that is not wrapped by PersistFailed.
    auto it = userChangeColumns().find(key);
    if (it == userChangeColumns().end())
      return base::fail(fmt::format("cannot modify user: unknown field {:?}", key));
    // `updated_at` is skipped because it is set below to the current time. `seen` drops a second
    // spelling of the same column: if both "Role" and "role" are given, the one visited first
    // counts.
    if (it->second == "updated_at" || !seen.insert(it->second).second) continue;
    sets += fmt::format("`{}` = ?,", it->second);
    args.push_back(value);
  }
  // Each earlier piece ends in a comma, so this one closes the list: a change of role gives
  // "`role` = ?,`updated_at` = ?". It also keeps the SET clause valid when `changes` is empty.
  sets += "`updated_at` = ?";
  args.push_back(rows::FormatTime(rows::Now()));
  args.push_back(id);
  ZR_PERSIST_EXCLUSIVE();
  auto r = db.exec(fmt::format("UPDATE `user_infos` SET {} WHERE `id` = ?", sets), args);
  if (!r) return base::fail(PersistFailed(std::move(r.error())));
  return {};
}

base::Status Store::SetUserPermissions(const std::string& id, agentcore::permissions::Permission perms) {
  return ModifyUser(id, {{"permissions", static_cast<int64_t>(perms.Value())}});
}

base::Status Store::SetUserRole(const std::string& id, agentcore::permissions::Role role) {
  return ModifyUser(id, {{"role", static_cast<int64_t>(role.Value())}});
}

base::Result<std::vector<UserInfo>> Store::GetUsers() {
  ZR_PERSIST_SHARED();
  return queryUsers(db, "", {});
}

// Takes no lock of its own, since GetUsers does and the lock is not re-entered.
base::Result<std::vector<UserInfo>> Store::GetAllUsers() { return GetUsers(); }

base::Result<std::vector<UserInfo>> Store::GetManagers() {
  ZR_PERSIST_SHARED();
  return queryUsers(db, "`role` = ?", {static_cast<int64_t>(agentcore::permissions::RoleManager.Value())});
}

base::Result<UserInfo> Store::GetUserByID(const std::string& id) {
  ZR_PERSIST_SHARED();
  return findUser(db, "id", id);
}

base::Result<UserInfo> Store::GetUserByAccountName(const std::string& accountName) {
  ZR_PERSIST_SHARED();
  return findUser(db, "account_name", accountName);
}

base::Result<std::vector<UserInfo>> Store::GetUsersByID(const std::vector<std::string>& ids, bool strict) {
  // Answered before the lock and the database are touched, so an empty list succeeds even when
  // persistence is absent.
  if (ids.empty()) return std::vector<UserInfo>{};
  ZR_PERSIST_SHARED();
  // The result is ordered by creation time, not by the order of `ids`, and an ID given twice
  // yields one user.
  TRY_ASSIGN(auto found, queryUsers(db, fmt::format("`id` IN ({})", rows::Placeholders(ids.size())),
                                    rows::TextArgs(ids)));
  if (strict) {
    std::set<std::string> have;
    for (const auto& u : found) have.insert(u.ID);
    // With ids a and b and only a stored, a strict call fails with "user-dne", while a non-strict
    // one returns a alone.
    for (const auto& id : ids)
      if (!have.count(id)) return base::fail(ErrUserDNE());
  }
  return found;
}

// ---- groups ----

base::Result<std::vector<Group>> Store::GetAllGroups() {
  ZR_PERSIST_SHARED();
  return queryGroups(db, "", {});
}

base::Result<std::vector<Group>> Store::GetGroupsForUser(const std::string& userID) {
  ZR_PERSIST_SHARED();
  // Goes through queryGroups rather than groupsOfUser so that each group also comes with its
  // Members.
  return queryGroups(db, "`id` IN (SELECT `group_id` FROM `group_membership` WHERE `user_info_id` = ?)", {userID});
}

base::Result<Group> Store::GetGroupByID(const std::string& groupID) {
  ZR_PERSIST_SHARED();
  return findGroupByID(db, groupID);
}

base::Result<std::optional<Group>> Store::GetGroupByName(const std::string& name) {
  ZR_PERSIST_SHARED();
  TRY_ASSIGN(auto found, queryGroups(db, "`name` = ?", {name}));
  // No match is a successful empty answer here, whereas GetGroupByID reports "group-dne". If
  // several groups share the name, the earliest created is returned.
  if (found.empty()) return std::optional<Group>{};
  return std::optional<Group>(std::move(found.front()));
}

base::Status Store::CreateGroup(Group& group) {
  ZR_PERSIST_EXCLUSIVE();
  stampTimes(group.CreatedAt, group.UpdatedAt);
  auto st = db.transaction([&](Database& tx) -> base::Status {
    TRY(tx.exec(fmt::format("INSERT INTO `groups` ({}) VALUES (?,?,?,?)", kGroupColumns),
                {group.ID, rows::FormatTime(group.CreatedAt), rows::FormatTime(group.UpdatedAt), group.Name}));
    for (const auto& u : group.Members) {
      // Members without a user row are stored along with the group; for existing users only the
      // membership is added.
      TRY(insertUserIfMissing(tx, u));
      TRY(insertMembership(tx, group.ID, u.ID));
    }
    return {};
  });
  if (!st) {
    agentcore::logger::GetLogger().Error("failed to add group to persistence DB: {}", st.error().text());
    return base::fail(PersistFailed(std::move(st.error())));
  }
  return {};
}

base::Status Store::DeleteGroup(const std::string& groupID) {
  ZR_PERSIST_EXCLUSIVE();
  auto st = db.transaction([&](Database& tx) -> base::Status {
    // Both arms need one type, hence the explicit Result. The empty ID thus takes the same logging
    // and error path as a failed delete.
    auto removed = groupID.empty() ? base::Result<base::sqlite::ExecResult>(base::fail(std::string(kWhereConditionsRequired)))
                                   : tx.exec("DELETE FROM `groups` WHERE `id` = ?", {groupID});
    if (!removed) {
      agentcore::logger::GetLogger().Error("failed to delete group from persistence DB: {}", removed.error().text());
      return base::fail(std::move(removed.error()));
    }
    // Removes the group's access entries in the same transaction as its row; the tag keeps entries
    // of a user with an equal ID.
    auto entries = tx.exec("DELETE FROM `entries` WHERE `object_id` = ? AND `object_tag` = ?",
                           {groupID, std::string(agentcore::acls::kGroupsTag)});
    if (!entries) {
      agentcore::logger::GetLogger().Error("failed to removed delete group from access directory in persistence DB: {}",
                                           entries.error().text());
      return base::fail(std::move(entries.error()));
    }
    return {};
  });
  if (!st) return base::fail(PersistFailed(std::move(st.error())));
  return {};
}

base::Status Store::AppendGroupMembers(const std::string& groupID, const std::vector<UserInfo>& users) {
  ZR_PERSIST_EXCLUSIVE();
  if (auto st = appendMembers(db, groupID, users); !st) return base::fail(membersFailed(std::move(st.error())));
  return {};
}

base::Status Store::DeleteGroupMembers(const std::string& groupID, const std::vector<UserInfo>& users) {
  ZR_PERSIST_EXCLUSIVE();
  if (groupID.empty()) return base::fail(membersFailed(base::Error(std::string(kWhereConditionsRequired))));
  // Comes after the group ID check, so an empty ID is refused even with no users. Only memberships
  // are deleted in this method: the user rows and the group's `updated_at` stay as they are.
  if (users.empty()) return {};
  auto ids = idsOf(users);
  // The group ID goes first to match the placeholders: two users give three arguments, one for
  // `group_id` and two for the IN list.
  std::vector<Value> args{groupID};
  for (auto& id : ids) args.push_back(id);
  auto r = db.exec(fmt::format("DELETE FROM `group_membership` WHERE `group_id` = ? AND `user_info_id` IN ({})",
                               rows::Placeholders(ids.size())),
                   args);
  if (!r) return base::fail(membersFailed(std::move(r.error())));
  return {};
}

base::Status Store::ReplaceGroupMembers(const std::string& groupID, const std::vector<UserInfo>& users) {
  ZR_PERSIST_EXCLUSIVE();
  // The new members are added first, then everyone outside the list is removed. Replacing a,b with
  // b,c adds c, leaves b in place and deletes a. This call also refuses an empty group ID before
  // the delete is reached.
  if (auto st = appendMembers(db, groupID, users); !st) return base::fail(membersFailed(std::move(st.error())));
  auto ids = idsOf(users);
  std::vector<Value> args{groupID};
  for (auto& id : ids) args.push_back(id);
  std::string sql = "DELETE FROM `group_membership` WHERE `group_id` = ?";
  // With an empty list the condition is left out, so the statement removes all members of the
  // group.
  if (!ids.empty()) sql += fmt::format(" AND `user_info_id` NOT IN ({})", rows::Placeholders(ids.size()));
  if (auto r = db.exec(sql, args); !r) return base::fail(membersFailed(std::move(r.error())));
  return {};
}

}  // namespace vmcontrol::storage
