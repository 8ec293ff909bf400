// The command log, completed events, workers, monitor pairings and VPN
// configuration.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

#include "vmcontrol/storage/rows.h"
#include "vmcontrol/storage/store.h"

namespace vmcontrol::storage {

using base::sqlite::Value;

// The pairing and VM-monitor methods take no lock of the store and rely on
// the connection's own serialisation.
#define ZR_MAIN_UNLOCKED()                                \
  if (!db_) return base::fail(ErrDBUnavailable());        \
  base::sqlite::Database& db = *db_
// Used by the worker methods, readers included, so they run one at a time on the persistent
// database. It differs from ZR_PERSIST_EXCLUSIVE only in the error given when no persistent
// database is set.
#define ZR_WORKERS_EXCLUSIVE() ZR_STORE_HOLD(base::WriterLock, mPersist_, persistDB_, ErrPersistUnavailable())

// ---- command log and events ----

base::Status Store::LogCommandStatus(const std::string& username, const std::string& commandName,
                                     std::chrono::system_clock::time_point date, int64_t exitCode) {
  // Each call adds a row, so repeated runs of a command build up a history. The date goes in as
  // UTC text through rows::FormatTime, which GetCommandLog reads back.
  ZR_MAIN_EXCLUSIVE();
  TRY(db.exec("INSERT INTO `command_logs` (`username`,`command_name`,`date`,`exit_code`) VALUES (?,?,?,?)",
              {username, commandName, rows::FormatTime(date), exitCode}));
  return {};
}

// An empty argument means no filter on that column, so two empty arguments return the whole log.
// The statement asks for no order, so callers must not count on one.
base::Result<std::vector<CommandLog>> Store::GetCommandLog(const std::string& username,
                                                           const std::string& commandName) {
  ZR_MAIN_SHARED();
  std::string where;
  std::vector<Value> args;
  // Conditions and arguments grow together, because the placeholders are bound by position. A user
  // alone gives "`username` = ?" with one argument; user and command give "`username` = ? AND
  // `command_name` = ?" with two, the user first.
  if (!username.empty()) {
    where += "`username` = ?";
    args.push_back(username);
  }
  if (!commandName.empty()) {
    where += std::string(where.empty() ? "" : " AND ") + "`command_name` = ?";
    args.push_back(commandName);
  }
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT `id`,`username`,`command_name`,`date`,`exit_code` FROM "
                                              "`command_logs`{}{}",
                                              where.empty() ? "" : " WHERE ", where),
                                  args));
  std::vector<CommandLog> out;
  for (const auto& r : found)
    out.push_back({static_cast<uint64_t>(r.integer(0)), r.text(1), r.text(2), rows::ParseTime(r, 3), r.integer(4)});
  return out;
}

// Answers whether the user has ever had this command logged with exit code 0. One success is
// enough: logged codes 1, 0, 1 give true, while no rows at all give false.
base::Result<bool> Store::GetCommandStatus(const std::string& username, const std::string& commandName) {
  ZR_MAIN_SHARED();
  TRY_ASSIGN(auto found, db.query("SELECT count(*) FROM `command_logs` WHERE username = ? AND command_name = ? AND "
                                  "exit_code = ?",
                                  {username, commandName, int64_t{0}}));
  return !found.empty() && found.front().integer(0) > 0;
}

// The table has no unique rule on the name, so marking an event twice stores two rows and
// GetCompletedEvents returns both.
base::Status Store::MarkEventAsCompleted(const std::string& eventName) {
  ZR_MAIN_EXCLUSIVE();
  TRY(db.exec("INSERT INTO `completed_events` (`event_name`) VALUES (?)", {eventName}));
  return {};
}

base::Result<std::vector<CompletedEvents>> Store::GetCompletedEvents() {
  ZR_MAIN_SHARED();
  TRY_ASSIGN(auto found, db.query("SELECT `id`,`event_name` FROM `completed_events`"));
  std::vector<CompletedEvents> out;
  for (const auto& r : found) out.push_back({static_cast<uint64_t>(r.integer(0)), r.text(1)});
  return out;
}

// ---- workers and their groups ----

namespace {
// Reads by position, so a SELECT feeding it must list id, name, brick and os in that order.
vevududevozed::Worker workerFromRow(const base::sqlite::Row& r) { return {r.text(0), r.text(1), r.text(2), r.text(3)}; }

// Takes the open database instead of locking, so that SetAuthGroups can read under the lock it
// already holds. The `id` column here is the worker's, with one row per group, and `group` needs
// its quotes because it is an SQL keyword.
base::Result<std::vector<std::string>> authGroups(base::sqlite::Database& db, const std::string& workerID) {
  TRY_ASSIGN(auto found, db.query("SELECT `group` FROM `vevududevozed_worker_auth_records` WHERE id = ?", {workerID}));
  std::vector<std::string> out;
  for (const auto& r : found) out.push_back(r.text(0));
  return out;
}
}  // namespace

base::Result<std::vector<vevududevozed::Worker>> Store::GetWorkers() {
  ZR_WORKERS_EXCLUSIVE();
  TRY_ASSIGN(auto found, db.query("SELECT `id`,`name`,`brick`,`os` FROM `workers`"));
  std::vector<vevududevozed::Worker> out;
  for (const auto& r : found) out.push_back(workerFromRow(r));
  return out;
}

// An unknown worker is an error here, kRecordNotFound, unlike the pairing look-ups below, which
// answer with an empty string.
base::Result<vevududevozed::Worker> Store::GetWorker(const std::string& id) {
  ZR_WORKERS_EXCLUSIVE();
  TRY_ASSIGN(auto found, db.query("SELECT `id`,`name`,`brick`,`os` FROM `workers` WHERE id = ? ORDER BY `id` LIMIT 1",
                                  {id}));
  if (found.empty()) return base::fail(std::string(kRecordNotFound));
  return workerFromRow(found.front());
}

// `id` is the primary key, so adding a worker whose ID is already stored fails and leaves the
// stored row as it was.
base::Status Store::AddWorker(const vevududevozed::Worker& w) {
  ZR_WORKERS_EXCLUSIVE();
  TRY(db.exec("INSERT INTO `workers` (`id`,`name`,`brick`,`os`) VALUES (?,?,?,?)", {w.ID, w.Name, w.Brick, w.OS}));
  return {};
}

// An unknown ID matches no row and still counts as success.
base::Status Store::RemoveWorker(const std::string& id) {
  ZR_WORKERS_EXCLUSIVE();
  TRY(db.exec("DELETE FROM `workers` WHERE id = ?", {id}));
  return {};
}

base::Result<std::vector<std::string>> Store::GetAuthGroups(const std::string& workerID) {
  ZR_WORKERS_EXCLUSIVE();
  return authGroups(db, workerID);
}

// Makes the stored groups equal to the given list by writing only the differences. With a and b
// stored and b and c given, a is deleted, c is inserted and b is left alone; an empty list removes
// all groups. The exclusive hold keeps the other worker methods from changing the rows between the
// read and the writes.
base::Status Store::SetAuthGroups(const std::string& workerID, const std::vector<std::string>& groups) {
  ZR_WORKERS_EXCLUSIVE();
  TRY_ASSIGN(auto current, authGroups(db, workerID));
  for (const auto& g : current)
    if (std::find(groups.begin(), groups.end(), g) == groups.end())
      TRY(db.exec("DELETE FROM `vevududevozed_worker_auth_records` WHERE `id` = ? AND `group` = ?", {workerID, g}));
  // The look-up is against the groups read at the start, not those just inserted. The list must
  // therefore not repeat a new name, as the second insert would break the (`id`,`group`) key.
  for (const auto& g : groups)
    if (std::find(current.begin(), current.end(), g) == current.end())
      TRY(db.exec("INSERT INTO `vevududevozed_worker_auth_records` (`id`,`group`) VALUES (?,?)", {workerID, g}));
  return {};
}

// ---- monitor and worker pairing, VM-monitor records ----

base::Result<std::string> Store::GetMonitorForWorker(const std::string& workerID) {
  // The key covers monitor and worker together, so a worker may have several monitors; the lowest
  // `m_id` is returned. An empty string means that the worker is not paired, which is no error.
  ZR_MAIN_UNLOCKED();
  TRY_ASSIGN(auto found, db.query("SELECT `m_id` FROM `vevududevozed_vm_monitor_to_workers` WHERE w_id = ? ORDER BY "
                                  "`m_id` LIMIT 1",
                                  {workerID}));
  return found.empty() ? std::string() : found.front().text(0);
}

base::Result<std::string> Store::GetWorkerForMonitor(const std::string& monitorID) {
  // As in the opposite look-up, an empty string stands for no pairing, so callers have to test for
  // it.
  ZR_MAIN_UNLOCKED();
  TRY_ASSIGN(auto found, db.query("SELECT `w_id` FROM `vevududevozed_vm_monitor_to_workers` WHERE m_id = ? ORDER BY "
                                  "`m_id` LIMIT 1",
                                  {monitorID}));
  return found.empty() ? std::string() : found.front().text(0);
}

// Adds a pairing beside those the worker already has; it does not replace them. Storing the same
// pair twice fails on the primary key.
base::Status Store::SetMonitorForWorker(const std::string& workerID, const std::string& monitorID) {
  ZR_MAIN_UNLOCKED();
  TRY(db.exec("INSERT INTO `vevududevozed_vm_monitor_to_workers` (`m_id`,`w_id`) VALUES (?,?)", {monitorID, workerID}));
  return {};
}

// Deletes by worker alone, so all monitors paired with it go at once.
base::Status Store::RemoveMonitorForWorker(const std::string& workerID) {
  ZR_MAIN_UNLOCKED();
  TRY(db.exec("DELETE FROM `vevududevozed_vm_monitor_to_workers` WHERE w_id = ?", {workerID}));
  return {};
}

base::Result<std::vector<vmo::MonitorToVMRecord>> Store::GetAllMonitorRecords() {
  ZR_MAIN_UNLOCKED();
  TRY_ASSIGN(auto found, db.query("SELECT `id`,`vm_id` FROM `monitor_to_vm_records`"));
  std::vector<vmo::MonitorToVMRecord> out;
  for (const auto& r : found) out.push_back({r.text(0), r.text(1)});
  return out;
}

// The monitor's ID is the primary key: a monitor has at most one VM record, and a second one fails
// until DeleteMonitorRecord has removed the first.
base::Status Store::AddMonitorRecord(const std::string& monitorID, const std::string& vmID) {
  ZR_MAIN_UNLOCKED();
  TRY(db.exec("INSERT INTO `monitor_to_vm_records` (`id`,`vm_id`) VALUES (?,?)", {monitorID, vmID}));
  return {};
}

base::Status Store::DeleteMonitorRecord(const std::string& monitorID) {
  ZR_MAIN_UNLOCKED();
  TRY(db.exec("DELETE FROM `monitor_to_vm_records` WHERE id = ?", {monitorID}));
  return {};
}

// ---- VPN configuration ----

namespace {
// The order is shared by three places: the values in SetVPNSrvConfig, the positions read in
// GetVPNSrvConfig and the SET list in saveByKey. The key column must stay first, and saveByKey
// splits the text at commas, so a name cannot contain one.
constexpr const char* kServerColumns =
    "`server_name`,`ip`,`server_port`,`subnet`,`secret`,`ca_cert`,`srv_cert`,`srv_priv_key`";
// Follows the same rules as the server list, with `connection_name` as the key in first place.
constexpr const char* kClientColumns =
    "`connection_name`,`client_name`,`local_port`,`server_ip`,`server_port`,`remote_subnet`,`secret`";

// Overwrites every column of the row with the key, or inserts it. An empty
// key is always inserted (a second one then fails on the key).
base::Status saveByKey(base::sqlite::Database& db, std::string_view table, std::string_view columns,
                       std::string_view keyColumn, const std::vector<Value>& values, size_t n) {
  // The key is taken from the first value, which must hold text. The caller must have the
  // exclusive lock, so that no other locked operation inserts the same key between the count and
  // the write.
  const auto& key = std::get<std::string>(values.front());
  if (!key.empty()) {
    TRY_ASSIGN(auto found, db.query(fmt::format("SELECT count(*) FROM `{}` WHERE `{}` = ?", table, keyColumn), {key}));
    if (!found.empty() && found.front().integer(0) > 0) {
      std::string sets;
      auto names = base::split(columns, ',');
      // Starts at 1 to leave the key column out of the SET list. For the server table this gives
      // "`ip` = ?,`server_port` = ?" and so on, seven assignments for eight columns.
      for (size_t i = 1; i < names.size(); ++i) sets += fmt::format("{}{} = ?", i > 1 ? "," : "", names[i]);
      // The arguments follow the placeholders of the UPDATE: the values without the key first,
      // then the key at the end for the WHERE.
      std::vector<Value> args(values.begin() + 1, values.end());
      args.push_back(key);
      TRY(db.exec(fmt::format("UPDATE `{}` SET {} WHERE `{}` = ?", table, sets, keyColumn), args));
      return {};
    }
  }
  // n must equal the number of columns and of values, since it sets how many placeholders the
  // statement has.
  TRY(db.exec(fmt::format("INSERT INTO `{}` ({}) VALUES ({})", table, columns, rows::Placeholders(n)), values));
  return {};
}
}  // namespace

// An unknown name gives an empty optional, not an error, so callers can tell "not configured" from
// a failed read.
base::Result<std::optional<vpn::ServerConfig>> Store::GetVPNSrvConfig(const std::string& serverName) {
  ZR_MAIN_SHARED();
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `server_configs` WHERE `server_name` = ? ORDER BY "
                                              "`server_name` LIMIT 1",
                                              kServerColumns),
                                  {serverName}));
  if (found.empty()) return std::optional<vpn::ServerConfig>{};
  const auto& r = found.front();
  return std::optional<vpn::ServerConfig>(
      vpn::ServerConfig{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6), r.text(7)});
}

base::Status Store::SetVPNSrvConfig(const vpn::ServerConfig& c) {
  // The exclusive hold spans both the look-up and the write inside saveByKey.
  ZR_MAIN_EXCLUSIVE();
  return saveByKey(db, "server_configs", kServerColumns, "server_name",
                   {c.ServerName, c.IP, c.ServerPort, c.Subnet, c.Secret, c.CACert, c.SrvCert, c.SrvPrivKey}, 8);
}

// Works like GetVPNSrvConfig, with the columns read in the order of kClientColumns.
base::Result<std::optional<vpn::ClientConfig>> Store::GetVPNCliConfig(const std::string& connectionName) {
  ZR_MAIN_SHARED();
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `client_configs` WHERE `connection_name` = ? ORDER BY "
                                              "`connection_name` LIMIT 1",
                                              kClientColumns),
                                  {connectionName}));
  if (found.empty()) return std::optional<vpn::ClientConfig>{};
  const auto& r = found.front();
  return std::optional<vpn::ClientConfig>(
      vpn::ClientConfig{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6)});
}

base::Status Store::SetVPNCliConfig(const vpn::ClientConfig& c) {
  ZR_MAIN_EXCLUSIVE();
  return saveByKey(db, "client_configs", kClientColumns, "connection_name",
                   {c.ZorurudionName, c.ClientName, c.LocalPort, c.ServerIP, c.ServerPort, c.RemoteSubnet, c.Secret},
                   7);
}

}  // namespace vmcontrol::storage
