// The conversion of legacy places into access directories.
#include <fmt/format.h>

#include "agentcore/util/crypto/crypto.h"
#include "vmcontrol/storage/rows.h"
#include "vmcontrol/storage/schema.h"
#include "vmcontrol/storage/store.h"

namespace vmcontrol::storage {

using base::sqlite::Database;

namespace {

// The columns of a legacy place that the conversion reads.
struct place {
  // The members stand in the order of the SELECT that fills them by position, so a new column must
  // go in at the same place in both.
  std::string ID;
  std::string Name;
  std::string DriveID;
  std::string Path;
  // False gives the group read and execute, true gives it full control; the owner gets full
  // control either way.
  bool CanWrite = false;
  std::string GroupID;
  std::string UserID;
};

constexpr agentcore::acls::Permission kReadExecute = agentcore::acls::AclRead | agentcore::acls::AclExecute;

base::Error wrapf(const std::string& context, base::Error cause) { return base::Error::wrap(context, std::move(cause)); }

}  // namespace

// Turns the undeleted rows of `places` into access directories, then adds a home directory for
// each user, all inside one transaction on the persistent database. After a success the closing
// rename leaves neither of the two table names looked for at the start, so a later call returns at
// once without converting again.
base::Status Store::MigratePlacesToAccessDirectories() {
  // The whole conversion holds the persistent database alone, so no other
  // writer interleaves with its transaction; the look-ups below therefore
  // read through the transaction's connection without taking the lock again.
  base::WriterLock lock(mPersist_);
  if (!persistDB_) return base::fail("error getting db");
  if (!db_) return base::fail("error getting tempdb");
  Database& pdb = *persistDB_;
  TRY_ASSIGN(bool hasPlaces, schema::HasTable(pdb, "places"));
  TRY_ASSIGN(bool hasOld, schema::HasTable(pdb, "places_deprecated"));
  if (!hasPlaces && !hasOld) return {};

  // The home directories go on the drive with disk number 1, or the lowest `id` if several match.
  // It is looked up in the main database before the transaction starts, so a missing drive ends
  // the call before any place is converted.
  auto home = db_->query("SELECT `id` FROM `drives` WHERE `disk_num` = ? ORDER BY `id` LIMIT 1", {int64_t{1}});
  if (home && home->empty()) home = base::fail(std::string(kRecordNotFound));
  if (!home) return base::fail(wrapf("error getting homedrive", std::move(home.error())));
  const std::string homeDriveID = home->front().text(0);

  // The place's user becomes the owner entry and its group the one group entry. Both must still
  // exist: a place that names a removed user or group stops the whole conversion with an error.
  auto permToACL = [&](Database& tx, const place& p) -> base::Result<agentcore::acls::ACL> {
    auto user = findUser(tx, "id", p.UserID);
    if (!user) return base::fail(wrapf(fmt::format("error getting user {}", p.UserID), std::move(user.error())));
    auto group = findGroupByID(tx, p.GroupID);
    if (!group) return base::fail(wrapf(fmt::format("error getting group {}", p.GroupID), std::move(group.error())));
    agentcore::acls::ACL acl;
    acl.Users.push_back(
        {0, "", std::string(agentcore::acls::kOwnerTag), user->AccountName, user->ID, agentcore::acls::AclFullControl});
    acl.Groups.push_back({0, "", std::string(agentcore::acls::kGroupsTag), group->Name, group->ID,
                          p.CanWrite ? agentcore::acls::AclFullControl : kReadExecute});
    return acl;
  };
  // An identifier or drive-and-path pair already stored skips the record.
  auto insertOrSkip = [&](Database& tx, AccessDirectory dir) -> base::Status {
    // Only a constraint failure counts as already stored; another error ends the conversion. This
    // lets the user loop below offer a home for a drive and path that a place has already
    // supplied.
    auto st = insertAccessDirectory(tx, dir);
    if (!st && !rows::IsConstraintViolation(st.error()))
      return base::fail(wrapf(fmt::format("error creating access directory {}", dir.ID), std::move(st.error())));
    return {};
  };

  return pdb.transaction([&](Database& tx) -> base::Status {
    if (hasOld) {
      // The older table gets back the name that the SELECT below reads, so both starting points
      // share the same conversion.
      if (auto r = tx.exec("ALTER TABLE `places_deprecated` RENAME TO `places`"); !r)
        return base::fail(wrapf("error renaming table places_deprecated to places", std::move(r.error())));
      (void)tx.exec("DELETE FROM access_directories");
      (void)tx.exec("DELETE FROM acls");
      (void)tx.exec("DELETE FROM entries");
    }
    auto found = tx.query(
        "SELECT `id`,`name`,`drive_id`,`path`,`can_write`,`group_id`,`user_id` FROM `places` WHERE `deleted_at` IS NULL");
    if (!found) return base::fail(wrapf("error getting places", std::move(found.error())));
    for (const auto& r : *found) {
      place p{r.text(0), r.text(1), r.text(2), r.text(3), r.integer(4) != 0, r.text(5), r.text(6)};
      auto acl = permToACL(tx, p);
      if (!acl)
        return base::fail(
            wrapf(fmt::format("error converting permissions to ACL for place {}", p.ID), std::move(acl.error())));
      AccessDirectory dir;
      dir.ID = p.ID;
      dir.Name = p.Name;
      dir.DriveID = p.DriveID;
      dir.Path = p.Path;
      dir.ACL = std::move(*acl);
      // Searching at position 0 alone makes this a test of the beginning: "Home of Ann" gives
      // true, "Old Home of Ann" gives false.
      dir.UserHome = p.Name.rfind("Home of", 0) == 0;
      TRY(insertOrSkip(tx, std::move(dir)));
    }
    auto users = queryUsers(tx, "", {});
    if (!users) return base::fail(wrapf("error getting users", std::move(users.error())));
    for (const auto& u : *users) {
      auto id = agentcore::util::crypto::RandomUUID();
      if (!id) return base::fail(wrapf("error generating id", std::move(id.error())));
      AccessDirectory dir;
      dir.ID = *id;
      dir.Name = fmt::format("Home of {}", u.FullName);
      dir.DriveID = homeDriveID;
      // Account "ann" gives "Users\ann". Users without an account name share the path "Users", so
      // at most one of them gets a record.
      dir.Path = u.AccountName.empty() ? "Users" : "Users\\" + u.AccountName;
      dir.UserHome = true;
      TRY(insertOrSkip(tx, std::move(dir)));
    }
    if (auto r = tx.exec("ALTER TABLE `places` RENAME TO `placesDeprecated`"); !r)
      return base::fail(wrapf("error renaming table places to placesDeprecated", std::move(r.error())));
    return {};
  });
}

}  // namespace vmcontrol::storage
