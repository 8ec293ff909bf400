/*
 * Holds the wanted tables of the main and the persistent database as data and brings a real
 * database up to them. MigrateMain and MigratePersistent each pass their list to Migrate, which
 * compares it with what SQLite reports and runs only the statements needed for what is absent.
 * Running it again on a current database therefore changes nothing, and store.cpp does so each
 * time it opens one with a schema.
 */
#include "vmcontrol/storage/schema.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vmcontrol::storage::schema {
namespace {

// Built on the first call and shared afterwards. Each entry gives name, columns, table constraints
// and indexes. A new column here reaches existing databases through ALTER TABLE, but a changed
// type or constraint does not, because Migrate compares column names only.
const std::vector<Table>& mainTables() {
  static const std::vector<Table> tables = {
      {"drives",
       {{"id", "text"}, {"disk_num", "integer"}, {"mount_path", "text"}, {"format", "text"},
        {"read_only", "numeric"}, {"drive_size", "text"}, {"device_name", "text"}, {"name", "text"},
        {"initialized", "numeric"}, {"drive_type", "text"}, {"metadata", "text"}, {"mount_options", "text"},
        {"raw", "numeric"}},
       {"PRIMARY KEY (`id`)", "CONSTRAINT `uni_drives_mount_path` UNIQUE (`mount_path`)",
        "CONSTRAINT `uni_drives_device_name` UNIQUE (`device_name`)"},
       {}},
      {"log_entries",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"}, {"created_at", "datetime"}, {"updated_at", "datetime"},
        {"log_level", "text"}, {"data", "text"}, {"user_id", "text"}},
       {},
       {}},
      {"command_logs",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"}, {"username", "text"}, {"command_name", "text"},
        {"date", "datetime"}, {"exit_code", "integer"}},
       {},
       {}},
      {"completed_events", {{"id", "integer PRIMARY KEY AUTOINCREMENT"}, {"event_name", "text"}}, {}, {}},
      {"server_configs",
       {{"server_name", "text"}, {"ip", "text"}, {"server_port", "text"}, {"subnet", "text"}, {"secret", "text"},
        {"ca_cert", "text"}, {"srv_cert", "text"}, {"srv_priv_key", "text"}},
       {"PRIMARY KEY (`server_name`)"},
       {}},
      {"client_configs",
       {{"connection_name", "text"}, {"client_name", "text"}, {"local_port", "text"}, {"server_ip", "text"},
        {"server_port", "text"}, {"remote_subnet", "text"}, {"secret", "text"}},
       {"PRIMARY KEY (`connection_name`)"},
       {}},
      {"monitor_to_vm_records", {{"id", "text"}, {"vm_id", "text"}}, {"PRIMARY KEY (`id`)"}, {}},
      {"vevududevozed_vm_monitor_to_workers",
       {{"m_id", "text"}, {"w_id", "text"}},
       {"PRIMARY KEY (`m_id`,`w_id`)"},
       {}},
  };
  return tables;
}

// Tables named in a foreign key stand before the tables that refer to them. The unique index on
// `drive_id` and `path` allows one access directory for each such pair, and the conversion of
// legacy places relies on that to skip duplicates.
const std::vector<Table>& persistentTables() {
  static const std::vector<Table> tables = {
      {"user_infos",
       {{"id", "text"}, {"created_at", "datetime"}, {"updated_at", "datetime"}, {"public_key_der", "blob"},
        {"role", "integer"}, {"permissions", "integer"}, {"account_name", "text"}, {"full_name", "text"},
        {"home_folder", "text"}, {"imported", "numeric DEFAULT false"}},
       {"PRIMARY KEY (`id`)"},
       {}},
      {"groups",
       {{"id", "text"}, {"created_at", "datetime"}, {"updated_at", "datetime"}, {"name", "text"}},
       {"PRIMARY KEY (`id`)"},
       {{"idx_groups_name", "`name`", true}}},
      {"group_membership",
       {{"group_id", "text"}, {"user_info_id", "text"}},
       {"PRIMARY KEY (`group_id`,`user_info_id`)",
        "CONSTRAINT `fk_group_membership_group` FOREIGN KEY (`group_id`) REFERENCES `groups`(`id`)",
        "CONSTRAINT `fk_group_membership_user_info` FOREIGN KEY (`user_info_id`) REFERENCES `user_infos`(`id`)"},
       {}},
      {"acls", {{"id", "integer PRIMARY KEY AUTOINCREMENT"}, {"other_perms", "integer"}}, {}, {}},
      {"access_directories",
       {{"id", "text"}, {"name", "text"}, {"drive_id", "text"}, {"path", "text"}, {"acl_id", "integer"},
        {"user_home", "numeric"}, {"created_at", "datetime"}, {"updated_at", "datetime"}},
       {"PRIMARY KEY (`id`)",
        "CONSTRAINT `fk_access_directories_acl` FOREIGN KEY (`acl_id`) REFERENCES `acls`(`id`)"},
       {{"uniqueLocalPath", "`drive_id`,`path`", true}}},
      {"entries",
       {{"id", "integer PRIMARY KEY AUTOINCREMENT"}, {"acl_id", "integer"}, {"object_tag", "text"},
        {"object_name", "text"}, {"object_id", "text"}, {"perms", "integer"}},
       {"CONSTRAINT `fk_acls_owner` FOREIGN KEY (`acl_id`) REFERENCES `acls`(`id`)",
        "CONSTRAINT `fk_acls_users` FOREIGN KEY (`acl_id`) REFERENCES `acls`(`id`)",
        "CONSTRAINT `fk_acls_groups` FOREIGN KEY (`acl_id`) REFERENCES `acls`(`id`)"},
       {}},
      {"workers", {{"id", "text"}, {"name", "text"}, {"brick", "text"}, {"os", "text"}}, {"PRIMARY KEY (`id`)"}, {}},
      {"vevududevozed_worker_auth_records",
       {{"id", "text"}, {"group", "text"}},
       {"PRIMARY KEY (`id`,`group`)"},
       {}},
  };
  return tables;
}

// For `completed_events` the result is "CREATE TABLE `completed_events` (`id` integer PRIMARY KEY
// AUTOINCREMENT,`event_name` text)". Constraints are always put after a comma, so a table needs at
// least one column.
std::string createStatement(const Table& t) {
  std::string sql = fmt::format("CREATE TABLE `{}` (", t.name);
  bool first = true;
  for (const auto& c : t.columns) {
    sql += fmt::format("{}`{}` {}", first ? "" : ",", c.name, c.definition);
    first = false;
  }
  for (const auto* k : t.constraints) sql += fmt::format(",{}", k);
  return sql + ")";
}

}  // namespace

// Stops at the first failing statement and does not undo the earlier ones itself; a further run
// carries on from there, since it looks at the actual state again.
base::Status Migrate(base::sqlite::Database& db, const std::vector<Table>& tables) {
  for (const auto& t : tables) {
    TRY_ASSIGN(bool exists, HasTable(db, t.name));
    if (!exists) {
      TRY(db.exec(createStatement(t)));
    } else {
      TRY_ASSIGN(auto info, db.query(fmt::format("PRAGMA table_info(`{}`)", t.name)));
      std::set<std::string> have;
      // Field 1 of a `table_info` row is the column's name.
      for (const auto& row : info) have.insert(row.text(1));
      for (const auto& c : t.columns) {
        if (have.count(c.name)) continue;
        // "integer PRIMARY KEY AUTOINCREMENT" is cut to "integer", while "numeric DEFAULT false"
        // stays whole, so that existing rows get the default.
        std::string def = c.definition;
        // A column added later cannot be a key; keep its type alone.
        if (auto pos = def.find(" PRIMARY KEY"); pos != std::string::npos) def.resize(pos);
        TRY(db.exec(fmt::format("ALTER TABLE `{}` ADD `{}` {}", t.name, c.name, def)));
      }
    }
    // Comes after the columns, since an index may cover one that was just added. A unique index
    // cannot be made while the table holds duplicate values; the error then ends the migration.
    for (const auto& ix : t.indexes)
      TRY(db.exec(fmt::format("CREATE {}INDEX IF NOT EXISTS `{}` ON `{}`({})", ix.unique ? "UNIQUE " : "", ix.name,
                              t.name, ix.columns)));
  }
  return {};
}

// Asks SQLite's own catalogue, so an absent table is a plain false and an error means that the
// query itself failed.
base::Result<bool> HasTable(base::sqlite::Database& db, std::string_view name) {
  TRY_ASSIGN(auto rows, db.query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                 {std::string(name)}));
  return !rows.empty() && rows.front().integer(0) > 0;
}

base::Status MigrateMain(base::sqlite::Database& db) { return Migrate(db, mainTables()); }
base::Status MigratePersistent(base::sqlite::Database& db) { return Migrate(db, persistentTables()); }

}  // namespace vmcontrol::storage::schema
