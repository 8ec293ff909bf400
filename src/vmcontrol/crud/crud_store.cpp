/*
 * Maps typed records to SQLite rows with SQL assembled at run time from a model's column list. A
 * Model specialization turns a record into values plus zero flags, CrudStore builds and runs the
 * statement, and load rebuilds a record from a row by position. The column order in info, columns
 * and load must therefore agree. The operations share one database handle, opened on first use by
 * getDB, and expect AutoMigrate to have prepared the tables.
 */
#include <set>

#include <fmt/format.h>

#include "agentcore/logger/logger.h"
#include "vmcontrol/crud/crud.h"
#include "vmcontrol/storage/rows.h"
#include "vmcontrol/storage/schema.h"
#include "vmcontrol/storage/store.h"

namespace vmcontrol::crud {

namespace rows = storage::rows;
using base::sqlite::Row;

namespace {

std::string json(const base::json::Value& v) { return base::json::write(v); }

// Text that does not parse as JSON loads as null rather than failing the whole row, so a caller
// cannot tell damaged text from a stored null.
base::json::Value jsonColumn(const Row& r, size_t i) {
  if (auto v = base::json::parse(r.text(i))) return base::json::sorted(*v);
  return nullptr;
}

// A quoted identifier: backticks doubled inside.
std::string quote(std::string_view name) {
  // Quoting is needed even for fixed names, since "group" is an SQL keyword. A name such as a`b
  // becomes `a``b`.
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// Builds the condition from the columns whose zero flag is clear and appends their values to args
// in the same order as the placeholders. A filter with Type "a" and Key "k" gives `type` = ? AND
// `key` = ?. A zero field means "don't care", so a filter cannot ask for rows where a column is
// empty. With no field set the result is empty and the caller decides what that means.
std::string where(const ModelInfo& info, const Columns& c, std::vector<Value>& args) {
  std::string w;
  for (size_t i = 0; i < info.columns.size(); ++i) {
    if (c.zero[i]) continue;
    w += fmt::format("{}{} = ?", w.empty() ? "" : " AND ", quote(info.columns[i]));
    args.push_back(c.values[i]);
  }
  return w;
}

const storage::schema::Table& annotationsTable() {
  static const storage::schema::Table t{
      "annotations",
      {{"id", "integer PRIMARY KEY AUTOINCREMENT"}, {"drive_id", "text"}, {"path", "text"}, {"user", "text"},
       {"value", "text NOT NULL"}, {"created_at", "datetime"}, {"updated_at", "datetime"}},
      {},
      {}};
  return t;
}

// The unique index over type, group and key is what makes a second create of the same setting
// update the existing row instead of adding one.
const storage::schema::Table& settingsTable() {
  static const storage::schema::Table t{
      "settings",
      {{"type", "text NOT NULL"}, {"group", "text NOT NULL"}, {"key", "text NOT NULL"}, {"value", "text NOT NULL"}},
      {},
      {{"uniqueSetting", "`type`,`group`,`key`", true}}};
  return t;
}

}  // namespace

// ---- models ----

const ModelInfo& Model<Annotations>::info() {
  // The trailing numbers are positions in the column list: id at 0, created_at at 5 and updated_at
  // at 6. Inserting or moving a column means changing them together with columns() and load().
  static const ModelInfo i{"annotations", {"id", "drive_id", "path", "user", "value", "created_at", "updated_at"}, 0, 5,
                           6};
  return i;
}

Columns Model<Annotations>::columns(const Annotations& a) {
  Columns c;
  // An ID of 0 is bound as NULL, which makes SQLite assign the next key; binding 0 itself would
  // store a row with key 0.
  c.values = {a.ID ? Value(static_cast<int64_t>(a.ID)) : Value(nullptr),
              a.DriveID,
              a.Path,
              a.User,
              json(a.Value),
              rows::FormatTime(a.CreatedAt),
              rows::FormatTime(a.UpdatedAt)};
  // The flags follow the order of values. A time exactly at the clock's epoch counts as unset.
  c.zero = {a.ID == 0,
            a.DriveID.empty(),
            a.Path.empty(),
            a.User.empty(),
            a.Value.is_null(),
            a.CreatedAt.time_since_epoch().count() == 0,
            a.UpdatedAt.time_since_epoch().count() == 0};
  return c;
}

Annotations Model<Annotations>::load(const Row& r) {
  Annotations a;
  a.ID = static_cast<uint64_t>(r.integer(0));
  a.DriveID = r.text(1);
  a.Path = r.text(2);
  a.User = r.text(3);
  a.Value = jsonColumn(r, 4);
  a.CreatedAt = rows::ParseTime(r, 5);
  a.UpdatedAt = rows::ParseTime(r, 6);
  return a;
}

const ModelInfo& Model<Setting>::info() {
  // The -1 entries mean the model has no such column, so create skips the id and timestamp steps
  // for settings.
  static const ModelInfo i{"settings", {"type", "group", "key", "value"}, -1, -1, -1};
  return i;
}

Columns Model<Setting>::columns(const Setting& s) {
  return {{s.Type, s.Group, s.Key, json(s.Value)}, {s.Type.empty(), s.Group.empty(), s.Key.empty(), s.Value.is_null()}};
}

Setting Model<Setting>::load(const Row& r) { return {r.text(0), r.text(1), r.text(2), jsonColumn(r, 3)}; }

// ---- the store ----

base::Result<std::shared_ptr<base::sqlite::Database>> CrudStore::getDB() {
  // The lock is held while opening, so concurrent first callers end up with one shared handle. A
  // failed open leaves db_ empty and the next call tries again.
  base::MutexLock lock(mu_);
  if (db_) return db_;
  auto db = storage::OpenDatabase(Path);
  if (!db) return base::fail(storage::PersistFailed(std::move(db.error())));
  db_ = *db;
  return db_;
}

base::Status CrudStore::AutoMigrate() {
  TRY_ASSIGN(auto db, getDB());
  std::vector<base::Error> failures;
  // The tables are migrated one at a time so that a failure in the first does not keep the second
  // from being tried; the errors are joined afterwards.
  for (const auto* t : {&annotationsTable(), &settingsTable()})
    if (auto st = storage::schema::Migrate(*db, {*t}); !st) failures.push_back(std::move(st.error()));
  if (failures.empty()) return {};
  return base::fail(base::Error::join(std::move(failures)));
}

// Inserts a row, or overwrites the one it conflicts with, and hands back the key and timestamps
// through the reference arguments. Those times are set before the statement runs, so they change
// even when it fails.
base::Status CrudStore::create(const ModelInfo& info, const Columns& c, int64_t& id, Time& created, Time& updated) {
  TRY_ASSIGN(auto db, getDB());
  std::vector<Value> values = c.values;
  auto now = rows::Now();
  created = updated = now;
  // A creation time supplied by the caller is kept and parsed back into created; an unset one
  // becomes now. The update time is replaced by now in either case.
  if (info.createdAt >= 0 && c.zero[static_cast<size_t>(info.createdAt)])
    values[static_cast<size_t>(info.createdAt)] = rows::FormatTime(now);
  else if (info.createdAt >= 0)
    created = rows::ParseTime(Row{{values[static_cast<size_t>(info.createdAt)]}}, 0);
  if (info.updatedAt >= 0) values[static_cast<size_t>(info.updatedAt)] = rows::FormatTime(now);

  std::string cols, sets;
  for (size_t i = 0; i < info.columns.size(); ++i) {
    cols += (i ? "," : "") + quote(info.columns[i]);
    // The key and creation time are left out of the update part, so an overwritten row keeps its
    // original created_at.
    if (static_cast<int>(i) == info.primaryKey || static_cast<int>(i) == info.createdAt) continue;
    sets += fmt::format("{}{} = excluded.{}", sets.empty() ? "" : ",", quote(info.columns[i]), quote(info.columns[i]));
  }
  auto r = db->exec(fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT DO UPDATE SET {}", quote(info.table), cols,
                                rows::Placeholders(values.size()), sets),
                    values);
  agentcore::logger::GetLogger().Debug("crud create: error: {}", r ? std::string("none") : r.error().text());
  if (!r) return base::fail(std::move(r.error()));
  if (info.primaryKey >= 0) {
    const auto& key = c.values[static_cast<size_t>(info.primaryKey)];
    // A key given by the caller is reported as it stands, because SQLite does not advance the last
    // insert id when the conflict turns the insert into an update.
    id = std::holds_alternative<int64_t>(key) ? std::get<int64_t>(key) : r->last_insert_id;
  }
  return {};
}

// Columns are selected by name in info order, which lets load read them by index. An empty filter
// returns the whole table, and first takes one row with no ordering promised.
base::Result<std::vector<Row>> CrudStore::read(const ModelInfo& info, const Columns& filter, bool first) {
  TRY_ASSIGN(auto db, getDB());
  std::vector<Value> args;
  std::string w = where(info, filter, args);
  std::string cols;
  for (size_t i = 0; i < info.columns.size(); ++i) cols += (i ? "," : "") + quote(info.columns[i]);
  return db->query(fmt::format("SELECT {} FROM {}{}{}{}", cols, quote(info.table), w.empty() ? "" : " WHERE ", w,
                               first ? " LIMIT 1" : ""),
                   args);
}

// Replaces the whole row: zero fields are written too, so the caller must pass a complete record
// rather than just the changed fields. The model must have a primary key, since its position is
// used as an index without a check. An ID of 0 is bound as NULL, which equals nothing in SQL, so
// the result is false.
base::Result<bool> CrudStore::update(const ModelInfo& info, const Columns& c, Time& updated) {
  TRY_ASSIGN(auto db, getDB());
  std::vector<Value> values = c.values;
  updated = rows::Now();
  if (info.updatedAt >= 0) values[static_cast<size_t>(info.updatedAt)] = rows::FormatTime(updated);
  std::string sets;
  std::vector<Value> args;
  for (size_t i = 0; i < info.columns.size(); ++i) {
    if (static_cast<int>(i) == info.primaryKey) continue;
    sets += fmt::format("{}{} = ?", sets.empty() ? "" : ",", quote(info.columns[i]));
    args.push_back(values[i]);
  }
  // The key goes last because its placeholder follows those of the SET list.
  args.push_back(values[static_cast<size_t>(info.primaryKey)]);
  TRY_ASSIGN(auto r, db->exec(fmt::format("UPDATE {} SET {} WHERE {} = ?", quote(info.table), sets,
                                          quote(info.columns[static_cast<size_t>(info.primaryKey)])),
                              args));
  return r.rows_affected > 0;
}

base::Status CrudStore::remove(const ModelInfo& info, const Columns& filter) {
  TRY_ASSIGN(auto db, getDB());
  std::vector<Value> args;
  std::string w = where(info, filter, args);
  // An empty condition would delete the whole table, so it is refused before any SQL runs.
  if (w.empty()) return base::fail(std::string(kMissingCondition));
  TRY(db->exec(fmt::format("DELETE FROM {} WHERE {}", quote(info.table), w), args));
  return {};
}

// The column name is quoted into the text because SQL parameters can stand for values but not for
// identifiers.
base::Result<std::vector<Value>> CrudStore::distinct(const ModelInfo& info, const std::string& column) {
  TRY_ASSIGN(auto db, getDB());
  TRY_ASSIGN(auto found, db->query(fmt::format("SELECT DISTINCT {} FROM {}", quote(column), quote(info.table))));
  std::vector<Value> out;
  for (auto& r : found) out.push_back(std::move(r.columns.at(0)));
  return out;
}

std::shared_ptr<CrudManager> NewCrudManager(std::shared_ptr<CrudStore> store) {
  return std::make_shared<CrudManager>(std::move(store));
}

}  // namespace vmcontrol::crud
