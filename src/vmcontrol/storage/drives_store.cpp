// Drives and log entries in the main database.
#include <fmt/format.h>

#include "base/json.h"
#include "vmcontrol/storage/rows.h"
#include "vmcontrol/storage/store.h"

namespace vmcontrol::storage {

using base::sqlite::Row;
using base::sqlite::Value;

namespace {

// PutDrive binds 13 values in this order and driveFromRow reads them back by position, so the
// list, both functions and the placeholder count change together.
constexpr const char* kDriveColumns =
    "`id`,`disk_num`,`mount_path`,`format`,`read_only`,`drive_size`,`device_name`,`name`,`initialized`,`drive_type`,"
    "`metadata`,`mount_options`,`raw`";
// logFromRow reads by position and SaveLogEntry inserts in the same order.
constexpr const char* kLogColumns = "`id`,`created_at`,`updated_at`,`log_level`,`data`,`user_id`";

// A JSON null becomes an SQL NULL, not the text "null"; driveFromRow then leaves Metadata at its
// default.
Value jsonColumn(const base::json::Value& v) {
  if (v.is_null()) return nullptr;
  return base::json::write(v);
}

Drive driveFromRow(const Row& r) {
  Drive d;
  d.ID = r.text(0);
  d.DiskNum = r.integer(1);
  d.MountPath = r.text(2);
  d.Format = r.text(3);
  d.ReadOnly = r.integer(4) != 0;
  d.DriveSize = r.text(5);
  d.DeviceName = r.text(6);
  d.Name = r.text(7);
  d.Initialized = r.integer(8) != 0;
  d.DriveType = r.text(9);
  // Text that does not parse is passed over, so a bad value costs the drive its metadata but does
  // not fail the load.
  if (!r.is_null(10))
    if (auto v = base::json::parse(r.text(10))) d.Metadata = base::json::sorted(*v);
  // Only an object is taken, and of its members only those with string values:
  // {"uid":"5","ro":true} yields just uid.
  if (!r.is_null(11))
    if (auto v = base::json::parse(r.text(11)); v && v->is_object())
      for (auto it = v->begin(); it != v->end(); ++it)
        if (it.value().is_string()) d.MountOptions[it.key()] = it.value().get<std::string>();
  d.Raw = r.integer(12) != 0;
  return d;
}

agentcore::logger::LogEntry logFromRow(const Row& r) {
  agentcore::logger::LogEntry e;
  e.ID = static_cast<uint64_t>(r.integer(0));
  e.CreatedAt = rows::ParseTime(r, 1);
  e.UpdatedAt = rows::ParseTime(r, 2);
  e.LogLevel = r.text(3);
  e.Data = r.text(4);
  e.Context.UserID = r.text(5);
  return e;
}

// The first row by ID whose column equals value; without a column, the
// first row.
base::Result<Drive> firstDrive(base::sqlite::Database& db, std::string_view column, const std::string& value) {
  std::string where = column.empty() ? "" : fmt::format(" WHERE `{}` = ?", column);
  std::vector<Value> args;
  if (!column.empty()) args.push_back(value);
  TRY_ASSIGN(auto found,
             db.query(fmt::format("SELECT {} FROM `drives`{} ORDER BY `id` LIMIT 1", kDriveColumns, where), args));
  if (found.empty()) return base::fail(ErrDriveDNE());
  return driveFromRow(found.front());
}

}  // namespace

base::Status Store::PutDrive(const Drive& d) {
  ZR_MAIN_EXCLUSIVE();
  // An empty map is stored as NULL, which driveFromRow reads back as an empty map.
  Value options = nullptr;
  if (!d.MountOptions.empty()) {
    base::json::Value o = base::json::Value::object();
    for (const auto& [k, v] : d.MountOptions) o[k] = v;
    options = base::json::write(o);
  }
  TRY(db.exec(fmt::format("INSERT INTO `drives` ({}) VALUES ({})", kDriveColumns, rows::Placeholders(13)),
              {d.ID, d.DiskNum, d.MountPath, d.Format, static_cast<int64_t>(d.ReadOnly), d.DriveSize, d.DeviceName,
               d.Name, static_cast<int64_t>(d.Initialized), d.DriveType, jsonColumn(d.Metadata), options,
               static_cast<int64_t>(d.Raw)}));
  return {};
}

base::Status Store::RemoveDrive(const std::string& id) {
  ZR_MAIN_EXCLUSIVE();
  // Without this check an empty ID would be taken as an ordinary value to match; the caller gets
  // an error instead.
  if (id.empty()) return base::fail(std::string(kWhereConditionsRequired));
  TRY(db.exec("DELETE FROM `drives` WHERE `id` = ?", {id}));
  return {};
}

base::Status Store::RemoveAllDrives() {
  ZR_MAIN_EXCLUSIVE();
  TRY(db.exec("DELETE FROM drives"));
  return {};
}

base::Result<std::vector<Drive>> Store::GetDrives() {
  ZR_MAIN_SHARED();
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `drives`", kDriveColumns)));
  std::vector<Drive> out;
  for (const auto& r : found) out.push_back(driveFromRow(r));
  return out;
}

// The primary drive is the one with disk number 1, the lowest ID winning if several have it.
// Having none is a normal answer, an empty optional, whereas GetDriveByID reports a missing drive
// as an error.
base::Result<std::optional<Drive>> Store::GetPrimaryDrive() {
  ZR_MAIN_SHARED();
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `drives` WHERE `disk_num` = ? ORDER BY `id` LIMIT 1",
                                              kDriveColumns),
                                  {int64_t{1}}));
  if (found.empty()) return std::optional<Drive>{};
  return std::optional<Drive>(driveFromRow(found.front()));
}

base::Result<Drive> Store::GetDriveByID(const std::string& id) {
  ZR_MAIN_SHARED();
  // The lookup names the row by its ID alone, so the empty ID sets no
  // condition.
  return firstDrive(db, id.empty() ? "" : "id", id);
}

base::Result<Drive> Store::GetDriveByDeviceName(const std::string& deviceName) {
  ZR_MAIN_SHARED();
  // Here an empty name remains a condition and finds only a drive whose device name is empty,
  // unlike the empty ID in GetDriveByID.
  return firstDrive(db, "device_name", deviceName);
}

// Stores a new entry or overwrites the one with the same ID. The caller's entry is changed as
// well: it receives its times and, when new, its ID.
base::Status Store::SaveLogEntry(agentcore::logger::LogEntry& e) {
  ZR_MAIN_EXCLUSIVE();
  auto insert = [&]() -> base::Status {
    e.CreatedAt = rows::OrNow(e.CreatedAt);
    e.UpdatedAt = rows::OrNow(e.UpdatedAt);
    // ID 0 stands for "none yet" and is bound as NULL so that the database assigns one; another ID
    // is kept.
    Value id = e.ID ? Value(static_cast<int64_t>(e.ID)) : Value(nullptr);
    TRY_ASSIGN(auto r, db.exec(fmt::format("INSERT INTO `log_entries` ({}) VALUES (?,?,?,?,?,?)", kLogColumns),
                               {id, rows::FormatTime(e.CreatedAt), rows::FormatTime(e.UpdatedAt), e.LogLevel, e.Data,
                                e.Context.UserID}));
    e.ID = static_cast<uint64_t>(r.last_insert_id);
    return {};
  };
  if (e.ID == 0) return insert();
  // Set before the UPDATE is built, so that the stored row and the caller's entry show the same
  // time.
  e.UpdatedAt = rows::Now();
  TRY_ASSIGN(auto r, db.exec("UPDATE `log_entries` SET `created_at` = ?,`updated_at` = ?,`log_level` = ?,`data` = ?,"
                             "`user_id` = ? WHERE `id` = ?",
                             {rows::FormatTime(e.CreatedAt), rows::FormatTime(e.UpdatedAt), e.LogLevel, e.Data,
                              e.Context.UserID, static_cast<int64_t>(e.ID)}));
  // No row had this ID, so the entry is added under it: an entry with ID 42 that is not in the
  // table is inserted as 42.
  if (r.rows_affected == 0) return insert();
  return {};
}

base::Result<int64_t> Store::CountLogEntries() {
  ZR_MAIN_SHARED();
  TRY_ASSIGN(auto found, db.query("SELECT count(*) FROM `log_entries`"));
  return found.empty() ? 0 : found.front().integer(0);
}

// Selects by a range of IDs, so count limits the IDs covered, not the rows returned. after 100 and
// count 50 give IDs 101 to 150, and fewer than 50 entries if some are gone. With after at 0 or
// below, count 50 gives IDs up to 50. With count at 0 or below there is no upper end, and with
// both so every entry is returned.
base::Result<std::vector<agentcore::logger::LogEntry>> Store::GetLogEntries(int64_t after, int64_t count) {
  ZR_MAIN_SHARED();
  std::string where;
  std::vector<Value> args;
  if (after <= 0 && count > 0) {
    where = " WHERE id <= ?";
    args = {count};
  } else if (after > 0 && count > 0) {
    where = " WHERE id > ? AND id <= ?";
    args = {after, after + count};
  } else if (after > 0) {
    where = " WHERE id > ?";
    args = {after};
  }
  TRY_ASSIGN(auto found, db.query(fmt::format("SELECT {} FROM `log_entries`{}", kLogColumns, where), args));
  std::vector<agentcore::logger::LogEntry> out;
  for (const auto& r : found) out.push_back(logFromRow(r));
  return out;
}

}  // namespace vmcontrol::storage
