/*
 * Opens the launcher's SQLite database and builds the metaCache that works on it.
 * openLauncherDatabaseWith opens the file and calls initCache, which creates tables, adds missing
 * columns and prepares the statements, again after a pause while the file is busy. The resulting
 * cache holds its mutex, connection and statements through shared pointers, so closing it affects
 * every copy. The error checks near the end sort failures into busy and damaged, which decides
 * both the retry and the advice shown to the user.
 */
#include "launcher/catalogue/meta_cache.h"

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace launcher::catalogue {
namespace {

using base::Error;
using base::Result;
using base::Status;

// IF NOT EXISTS leaves tables in an existing file as they are, so a column added here also needs
// an entry in kMigrations to reach older files. A non-empty encl sets encrypted deployments apart
// from plain ones in the queries below. vrel may be NULL, which those queries treat as an empty
// string.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS apps (
  file      INTEGER PRIMARY KEY AUTOINCREMENT,
  name      TEXT NOT NULL,
  vmaj      INTEGER NOT NULL,
  vmin      INTEGER NOT NULL,
  vpat      INTEGER NOT NULL,
  vrel      TEXT,
  built     INTEGER NOT NULL DEFAULT 0,
  installed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deps (
  name         TEXT PRIMARY KEY,
  app          TEXT NOT NULL,
  vrsn         TEXT NOT NULL DEFAULT "",
  logo         TEXT NOT NULL,
  encl         TEXT NOT NULL DEFAULT "",
  updt         TEXT NOT NULL DEFAULT "",
  rels         TEXT NOT NULL DEFAULT "",
  conf         TEXT NOT NULL,
  csig         TEXT NOT NULL,
  cert         TEXT NOT NULL DEFAULT "",
  time         INTEGER NOT NULL DEFAULT "",
  lastLaunched INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS appWindow (
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  w INTEGER NOT NULL,
  h INTEGER NOT NULL
);
)sql";

// One column to add to an existing table. default_value is SQL source text, so an empty string
// must bring its own quotes.
struct Migration {
  const char* table;
  const char* column;
  const char* type;
  const char* default_value;
};

// Each of these columns is in kSchema too, so on a newly created file every entry fails as a
// duplicate, which initCache expects.
constexpr Migration kMigrations[] = {
    {"deps", "cert", "TEXT", "\"\""},        {"deps", "time", "INTEGER", "0"},
    {"deps", "updt", "TEXT", "\"\""},        {"deps", "rels", "TEXT", "\"\""},
    {"deps", "encl", "TEXT", "\"\""},        {"deps", "vrsn", "TEXT", "\"\""},
    {"deps", "lastLaunched", "INTEGER", "0"}, {"apps", "built", "INTEGER", "0"},
    {"apps", "installed", "INTEGER", "0"},
};

// Gives, for the first entry, ALTER TABLE deps ADD COLUMN cert TEXT NOT NULL default "";. SQLite
// demands a non-null default when a NOT NULL column is added, because existing rows need a value.
std::string migration_sql(const Migration& m) {
  return fmt::format("ALTER TABLE {} ADD COLUMN {} {} NOT NULL default {};", m.table, m.column, m.type,
                     m.default_value);
}

// Statement texts in the order they are prepared.
struct StatementText {
  // A pointer to member, so that one loop can fill or close every statement without naming each
  // field.
  metaCache::Stmt metaCache::Statements::*slot;
  const char* sql;
};

// Positions of the question marks are the binding order, so changing a text means changing its
// caller as well. REPLACE deletes the old row with the same name: installing a deployment again
// resets vrsn to empty and, since lastLaunched is not listed, that to its default 0. settings and
// appWindow use fixed rowids, so saving overwrites: row 1 of appWindow is for the application
// window, row 2 for the launcher's.
constexpr StatementText kStatements[] = {
    {&metaCache::Statements::appQuery,
     "SELECT name, vmaj, vmin, vpat, COALESCE(vrel, ''), built, installed FROM apps ORDER BY name ASC, vmaj ASC, "
     "vmin ASC, vpat ASC, vrel ASC"},
    {&metaCache::Statements::appInsert, "INSERT INTO apps (name, vmaj, vmin, vpat, vrel) VALUES (?, ?, ?, ?, ?)"},
    {&metaCache::Statements::appSetTimes, "UPDATE apps SET built = ?, installed = ? WHERE file = ?"},
    {&metaCache::Statements::appDelete,
     "DELETE FROM apps WHERE name = ? AND vmaj = ? AND vmin = ? AND vpat = ? AND COALESCE(vrel, '') = ?"},
    {&metaCache::Statements::depQuery,
     "SELECT app, vrsn, name, logo, updt, rels, conf, lastLaunched FROM deps WHERE encl == '' OR encl IS NULL"},
    {&metaCache::Statements::depFind, "SELECT app, vrsn, logo, updt, rels FROM deps WHERE name = ?"},
    {&metaCache::Statements::encDepQuery, "SELECT name, logo, encl FROM deps WHERE encl != '' AND NOT encl IS NULL"},
    {&metaCache::Statements::depInsert,
     "REPLACE INTO deps (app, name, vrsn, logo, encl, updt, rels, conf, csig, cert, time) VALUES (?, ?, '', ?, '', "
     "?, ?, ?, ?, ?, ?)"},
    {&metaCache::Statements::encDepInsert,
     "REPLACE INTO deps (app, name, vrsn, logo, encl, updt, rels, conf, csig, cert, time) VALUES ('', ?, '', ?, ?, "
     "'', '', ?, ?, ?, ?)"},
    {&metaCache::Statements::depDelete, "DELETE FROM deps WHERE name = ?"},
    {&metaCache::Statements::fIDQuery,
     "SELECT file FROM apps WHERE name = ? AND vmaj = ? AND vmin = ? AND vpat = ? AND COALESCE(vrel, '') = ?"},
    {&metaCache::Statements::confQuery, "SELECT conf, csig, cert FROM deps WHERE name = ?"},
    {&metaCache::Statements::depExists, "SELECT rowid FROM deps WHERE name = ?"},
    {&metaCache::Statements::settingsQuery, "SELECT json FROM settings WHERE rowid = 1"},
    {&metaCache::Statements::settingsInsert, "REPLACE INTO settings (rowid, json) VALUES (1, ?)"},
    {&metaCache::Statements::setUpdateUrl, "UPDATE deps SET updt = ? WHERE name = ?"},
    {&metaCache::Statements::updateLastLaunched, "UPDATE deps SET lastLaunched = ? WHERE name = ?"},
    {&metaCache::Statements::appWindowQuery, "SELECT x, y, w, h FROM appWindow WHERE rowid = 1"},
    {&metaCache::Statements::appWindowInsert, "REPLACE INTO appWindow (rowid, x, y, w, h) VALUES (1, ?, ?, ?, ?)"},
    {&metaCache::Statements::launcherWindowQuery, "SELECT x, y, w, h FROM appWindow WHERE rowid = 2"},
    {&metaCache::Statements::launcherWindowInsert, "REPLACE INTO appWindow (rowid, x, y, w, h) VALUES (2, ?, ?, ?, ?)"},
};

// SQLite reports a conflict with another connection as busy and one within the same connection or
// a shared cache as locked. Both can pass with time, so both are worth a retry.
bool busy_or_locked(const Error& e) {
  return base::sqlite::has_primary_code(e, base::sqlite::kBusy) ||
         base::sqlite::has_primary_code(e, base::sqlite::kLocked);
}

}  // namespace

// The order matters: tables, then missing columns, then statements, because preparing a statement
// fails if it names a column that is not there yet. On failure the database stays open, and the
// caller decides whether to try again or close it.
Result<metaCache> initCache(std::shared_ptr<base::sqlite::Database> db, const std::string& directory) {
  // The wrapper already holds exactly one connection. One transaction:
  // a file synced once at start-up rather than once per statement.
  auto schema = db->transaction([](base::sqlite::Database& tx) -> Status {
    if (auto st = tx.exec_script(kSchema); !st) return base::fail(Error::wrap("initializing database schema", st.error()));
    // Overwritten at each start, so the table names the launcher version that last opened the
    // file.
    if (auto st = tx.exec("INSERT OR REPLACE INTO meta (key, value) VALUES (\"version\", ?)",
                          {std::string(kLauncherVersion)});
        !st)
      return base::fail(Error::wrap("updating version in database", st.error()));

    for (const auto& m : kMigrations) {
      std::string sql = migration_sql(m);
      // On an up-to-date file this fails because the column exists; the loop then simply goes on.
      // Only a busy or locked error ends it.
      auto st = tx.exec_script(sql);
      if (st) {
        base::log::printf("Migration applied: {}", sql);
      } else if (busy_or_locked(st.error())) {
        // A busy file must not leave a column missing for good: fail this
        // attempt so the caller retries the whole initialisation.
        return base::fail(Error::wrap("applying migration", st.error()));
      }
    }
    return {};
  });
  if (!schema) return base::fail(schema.error());

  auto stmts = std::make_shared<metaCache::Statements>();
  for (const auto& s : kStatements) {
    auto prepared = db->prepare(s.sql);
    if (!prepared) {
      // Slots not reached yet are still null and are skipped. Closing the others keeps a failed
      // attempt from leaving statements open on the connection that the next attempt uses.
      for (const auto& done : kStatements) {
        if (auto& p = (*stmts).*(done.slot)) p->close();
      }
      return base::fail(Error::wrap(fmt::format("preparing SQL query {}", base::quote(s.sql)), prepared.error()));
    }
    (*stmts).*(s.slot) = *prepared;
  }

  // Filled in only once everything has succeeded, so a caller never gets a half-built cache.
  metaCache cache;
  cache.Directory = directory;
  cache.mutex = std::make_shared<base::Mutex>();
  cache.database = std::move(db);
  cache.stmts = std::move(stmts);
  return cache;
}

// The total number of tries is attempts, and one is made even if it is 1 or less. The busy timeout
// applies inside SQLite, and wait is the extra pause between tries.
Result<metaCache> openLauncherDatabaseWith(const std::string& path, std::chrono::milliseconds busy_timeout, int attempts,
                                           std::chrono::milliseconds wait) {
  base::sqlite::OpenOptions options;
  options.busy_timeout_ms = static_cast<int>(busy_timeout.count());
  auto db = base::sqlite::Database::open(path, options);
  // A failure to open returns at once; the retries cover only the initialisation.
  if (!db) return base::fail(Error::wrap(fmt::format("opening the launcher database {}", path), db.error()));
  // Empty when path is a bare file name without a directory.
  std::string directory = std::filesystem::path(path).parent_path().string();
  for (int i = 1;; ++i) {
    auto cache = initCache(*db, directory);
    if (cache) return cache;
    // With attempts at 3, busy errors on tries 1 and 2 each lead to a pause, and the third is
    // final. Errors other than busy end the loop immediately, since waiting would not cure them.
    if (i < attempts && isDatabaseBusy(cache.error())) {
      base::log::printf("Launcher database busy (attempt {} of {}): {}; retrying in {}", i, attempts,
                        cache.error().text(), base::duration_text(wait.count()));
      std::this_thread::sleep_for(wait);
      continue;
    }
    (*db)->close();
    return base::fail(Error::wrap(fmt::format("opening the launcher database {}", path), cache.error()));
  }
}

bool isDatabaseBusy(const Error& err) { return busy_or_locked(err); }

// Covers a file with broken contents as well as one that is not an SQLite database at all.
bool isDatabaseDamaged(const Error& err) {
  return base::sqlite::has_primary_code(err, base::sqlite::kCorrupt) ||
         base::sqlite::has_primary_code(err, base::sqlite::kNotADatabase);
}

// Returns an empty string when the error is neither busy nor damaged, meaning that there is no
// advice to add.
std::string StartupHint(const Error& err, const std::string& databasePath) {
  if (isDatabaseBusy(err))
    return "Another copy of Morvane Zorurud is using the launcher database. If no window is visible, quit it from "
           "Activity Monitor or Task Manager and try again.";
  if (isDatabaseDamaged(err))
    return fmt::format(
        "The launcher database at {} is damaged. Move or delete it and start Zorurud again; deployments and "
        "installed versions will need to be added again.",
        databasePath);
  return {};
}

Result<std::map<std::string, std::string>> GetLauncherMeta(base::sqlite::Database& db) {
  TRY_ASSIGN(auto rows, db.query("SELECT key, value FROM meta;"));
  std::map<std::string, std::string> out;
  for (const auto& row : rows) {
    // SQLite permits NULL in a TEXT primary key, so the key is checked as well as the value; such
    // rows are left out rather than failing the whole read.
    if (row.columns.size() != 2 || row.is_null(0) || row.is_null(1)) continue;
    out[row.text(0)] = row.text(1);
  }
  return out;
}

// Does nothing on a cache that initCache did not fill, as it has no mutex. The lock keeps the
// shutdown apart from other work done under the same mutex.
void metaCache::close() const {
  if (!mutex) return;
  base::MutexLock lock(*mutex);
  // Statements go before the connection, because SQLite does not fully close a connection that
  // still has open statements.
  if (stmts) {
    for (const auto& s : kStatements)
      if (auto& p = (*stmts).*(s.slot)) p->close();
  }
  if (database) database->close();
}

}  // namespace launcher::catalogue
