/*
 * Runs SQL over one SQLite connection that threads can share, and lets the connection and its
 * prepared statements be closed in either order. Calls take the connection's recursive mutex,
 * check that the handle is still open, then bind, step and reset a statement, copying rows out
 * before the lock goes. One-off SQL uses a temporary statement or sqlite3_exec, while prepared
 * statements are registered with the connection so that closing it finalizes them. SQLite failures
 * become errors that carry the extended result code.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include <set>

#include "base/mutex.h"

namespace base::sqlite {

struct Database::Impl {
  explicit Impl(sqlite3* d) : db(d) {}
  RecursiveMutex mu;
  sqlite3* db GUARDED_BY(mu);  // null once closed
  // Statements from prepare() that are not yet finalized; whoever removes a pointer from here
  // finalizes it, so that happens once.
  std::set<sqlite3_stmt*> statements GUARDED_BY(mu);
};

namespace {

Error sqlite_error(int rc, sqlite3* db) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's code is used only if it refines rc: 2067 & 0xff is 19, so a unique violation
  // (2067) is kept for rc 19, while a leftover code from another failure is dropped.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  auto d = std::make_shared<SqliteErrorDetail>();
  d->extended_code = ext;
  return Error(std::move(msg)).with_detail(d);
}

Status bind_all(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  // Binding to a statement that has been stepped fails until it is reset, and a reset keeps the
  // old bindings, so both calls are needed.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  int expected = sqlite3_bind_parameter_count(st);
  // SQLite reads unbound parameters as NULL, so too few arguments would run unnoticed. The count
  // is the highest parameter index: a lone ?5 expects five arguments.
  if (static_cast<int>(args.size()) != expected)
    return fail("sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to index 1.
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          // SQLITE_TRANSIENT has SQLite copy text and blob bytes during the bind, so args need not
          // outlive it.
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(st, idx);
          else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(st, idx, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, idx, v);
          else if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          else return sqlite3_bind_blob(st, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        args[i]);
    if (rc != SQLITE_OK) return fail(sqlite_error(rc, db));
  }
  return {};
}

Value column(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      // The pointer is fetched before the length, and holds only until the next step or reset,
      // hence the copy. Using the byte count keeps embedded zero bytes.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer with size 0, which makes an empty range
      // and so empty Bytes rather than NULL.
      auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      return Bytes(p, p + sqlite3_column_bytes(st, i));
    }
    default: return nullptr;
  }
}

Result<std::vector<Row>> run_query(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  TRY(bind_all(db, st, args));
  std::vector<Row> rows;
  int n = sqlite3_column_count(st);
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      Row row;
      row.columns.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) row.columns.push_back(column(st, i));
      rows.push_back(std::move(row));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    // The message lives in the connection, so it is copied before another SQLite call can replace
    // it.
    Error e = sqlite_error(rc, db);
    sqlite3_reset(st);
    return fail(std::move(e));
  }
  // Ends the execution now, so an idle prepared statement does not keep its read transaction open.
  sqlite3_reset(st);
  return rows;
}

Result<ExecResult> run_exec(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  TRY(bind_all(db, st, args));
  int rc;
  // Rows, such as those of a RETURNING clause, are discarded; stepping on to the end completes the
  // statement.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    Error e = sqlite_error(rc, db);
    sqlite3_reset(st);
    return fail(std::move(e));
  }
  sqlite3_reset(st);
  // Both numbers belong to the connection, not the statement, so they must be read before the
  // caller releases the lock. A statement that is no INSERT, UPDATE or DELETE leaves the earlier
  // change count in place.
  return ExecResult{sqlite3_last_insert_rowid(db), sqlite3_changes64(db)};
}

}  // namespace

Error database_closed_error() { return Error(std::string(kDatabaseClosed), std::string(kClosedCode)); }
Error no_rows_error() { return Error(std::string(kNoRows), std::string(kNoRowsCode)); }
bool is_no_rows(const Error& err) { return err.has_code(kNoRowsCode); }

// Searches the whole error tree: the loop follows causes, and the recursion enters each part along
// with that part's own causes.
bool has_primary_code(const Error& err, int primary) {
  // Every SQLite error along the chain counts, not only the first found.
  for (const Error* e = &err; e; e = e->cause()) {
    if (auto* d = e->own<SqliteErrorDetail>(); d && d->primary() == primary) return true;
    for (const auto& p : e->parts())
      if (has_primary_code(p, primary)) return true;
  }
  return false;
}

// Converts leniently: 2.9 gives 2, the text "12abc" gives 12, and NULL or a blob gives 0. An index
// past the last column throws std::out_of_range, as in the other getters.
int64_t Row::integer(size_t i) const {
  const auto& v = columns.at(i);
  if (auto* p = std::get_if<int64_t>(&v)) return *p;
  if (auto* p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  if (auto* p = std::get_if<std::string>(&v)) return std::atoll(p->c_str());
  return 0;
}

double Row::real(size_t i) const {
  const auto& v = columns.at(i);
  if (auto* p = std::get_if<double>(&v)) return *p;
  if (auto* p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto* p = std::get_if<std::string>(&v)) return std::atof(p->c_str());
  return 0;
}

std::string Row::text(size_t i) const {
  const auto& v = columns.at(i);
  if (auto* p = std::get_if<std::string>(&v)) return *p;
  if (auto* p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  // std::to_string prints six decimals, so 1.5 reads as "1.500000".
  if (auto* p = std::get_if<double>(&v)) return std::to_string(*p);
  if (auto* p = std::get_if<Bytes>(&v)) return std::string(p->begin(), p->end());
  return {};
}

// Text gives its bytes; numbers and NULL give an empty result.
Bytes Row::blob(size_t i) const {
  const auto& v = columns.at(i);
  if (auto* p = std::get_if<Bytes>(&v)) return *p;
  if (auto* p = std::get_if<std::string>(&v)) return Bytes(p->begin(), p->end());
  return {};
}

// ---- Statement ----

Statement::~Statement() { close(); }

void Statement::close() {
  auto& impl = *db_->impl_;
  RecursiveMutexLock lock(impl.mu);
  if (!stmt_) return;
  auto* st = static_cast<sqlite3_stmt*>(stmt_);
  // If the database was closed first, it has already finalized st and emptied the set, so erase
  // returns 0 and nothing is freed twice.
  if (impl.statements.erase(st)) sqlite3_finalize(st);
  stmt_ = nullptr;
}

Result<std::vector<Row>> Statement::query(const std::vector<Value>& args) {
  auto& impl = *db_->impl_;
  RecursiveMutexLock lock(impl.mu);
  // This test must come before stmt_ is used: closing the database finalizes the statement but
  // leaves stmt_ non-null.
  if (!impl.db) return fail(database_closed_error());
  if (!stmt_) return fail(Error(std::string(kStatementClosed), std::string(kClosedCode)));
  return run_query(impl.db, static_cast<sqlite3_stmt*>(stmt_), args);
}

// Runs the query to its end and drops the rows after the first, so a LIMIT in the SQL saves work.
Result<Row> Statement::query_row(const std::vector<Value>& args) {
  TRY_ASSIGN(auto rows, query(args));
  if (rows.empty()) return fail(no_rows_error());
  return std::move(rows.front());
}

Result<ExecResult> Statement::exec(const std::vector<Value>& args) {
  auto& impl = *db_->impl_;
  RecursiveMutexLock lock(impl.mu);
  if (!impl.db) return fail(database_closed_error());
  if (!stmt_) return fail(Error(std::string(kStatementClosed), std::string(kClosedCode)));
  return run_exec(impl.db, static_cast<sqlite3_stmt*>(stmt_), args);
}

// ---- Database ----

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() { close(); }

Result<std::shared_ptr<Database>> Database::open(const std::string& name, const OpenOptions& options) {
  int flags = SQLITE_OPEN_FULLMUTEX | (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  // read_only wins over create.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(rc, db);
    // A failed open usually still yields a handle, which has to be closed, but only after its
    // error message has been read.
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(db, options.busy_timeout_ms);
  auto impl = std::make_unique<Impl>(db);
  return std::shared_ptr<Database>(new Database(std::move(impl)));
}

Status Database::exec_script(std::string_view sql) {
  RecursiveMutexLock lock(impl_->mu);
  if (!impl_->db) return fail(database_closed_error());
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. When a statement
  // fails, those before it keep their effect unless a transaction is open.
  std::string text(sql);
  int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(rc, impl_->db));
  return {};
}

namespace {
// Compiles only the first statement in sql and finalizes it after fn, so fn's result must own its
// data, as copied rows do.
template <class F>
auto with_temp_statement(sqlite3* db, std::string_view sql, F&& fn) -> decltype(fn(static_cast<sqlite3_stmt*>(nullptr))) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(rc, db));
  auto r = fn(st);
  sqlite3_finalize(st);
  return r;
}
}  // namespace

Result<ExecResult> Database::exec(std::string_view sql, const std::vector<Value>& args) {
  RecursiveMutexLock lock(impl_->mu);
  if (!impl_->db) return fail(database_closed_error());
  // Without arguments the text may hold several statements, and the result describes the state
  // after the last; with arguments only the first statement runs.
  if (args.empty()) {
    std::string text(sql);
    int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(rc, impl_->db));
    return ExecResult{sqlite3_last_insert_rowid(impl_->db), sqlite3_changes64(impl_->db)};
  }
  // Clang's analysis treats a lambda body as a separate function holding no lock, so the guarded
  // pointer is read in the capture.
  return with_temp_statement(impl_->db, sql, [&, db = impl_->db](sqlite3_stmt* st) { return run_exec(db, st, args); });
}

Result<std::vector<Row>> Database::query(std::string_view sql, const std::vector<Value>& args) {
  RecursiveMutexLock lock(impl_->mu);
  if (!impl_->db) return fail(database_closed_error());
  return with_temp_statement(impl_->db, sql, [&, db = impl_->db](sqlite3_stmt* st) { return run_query(db, st, args); });
}

Result<Row> Database::query_row(std::string_view sql, const std::vector<Value>& args) {
  TRY_ASSIGN(auto rows, query(sql, args));
  if (rows.empty()) return fail(no_rows_error());
  return std::move(rows.front());
}

Result<std::shared_ptr<Statement>> Database::prepare(std::string_view sql) {
  RecursiveMutexLock lock(impl_->mu);
  if (!impl_->db) return fail(database_closed_error());
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(rc, impl_->db));
  impl_->statements.insert(st);
  // shared_from_this needs a Database owned by a shared_ptr, which open() provides.
  return std::shared_ptr<Statement>(new Statement(shared_from_this(), st, std::string(sql)));
}

void Database::close() {
  RecursiveMutexLock lock(impl_->mu);
  if (!impl_->db) return;
  // Finalizing first lets sqlite3_close_v2 release the connection at once instead of deferring
  // that until the last statement is gone.
  for (auto* st : impl_->statements) sqlite3_finalize(st);
  impl_->statements.clear();
  sqlite3_close_v2(impl_->db);
  impl_->db = nullptr;
}

bool Database::closed() const {
  RecursiveMutexLock lock(impl_->mu);
  return impl_->db == nullptr;
}

Status Database::transaction(const std::function<Status(Database&)>& fn) {
  // Held from BEGIN to COMMIT, so other threads' statements cannot slip into the transaction;
  // being recursive, it still lets fn call this database. A nested transaction fails at BEGIN,
  // before its fn runs.
  RecursiveMutexLock lock(impl_->mu);
  TRY(exec_script("BEGIN"));
  Status st = fn(*this);
  if (!st) {
    (void)exec_script("ROLLBACK");
    return st;
  }
  Status commit = exec_script("COMMIT");
  // A COMMIT that fails, for example as busy, can leave the transaction open, and the next BEGIN
  // would then fail. The caller gets the COMMIT error, not the rollback's.
  if (!commit) (void)exec_script("ROLLBACK");
  return commit;
}

}  // namespace base::sqlite
