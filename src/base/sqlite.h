// A thin adapter over SQLite: one connection under one lock, prepared
// statements with positional parameters, errors carrying SQLite's
// (extended) result codes. After close() every call fails at once with
// "sql: database is closed" and never touches the closed connection.
//
// Thread-safe: each call holds the connection lock for its whole duration
// (a query reads all its rows before returning).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace base::sqlite {

// Attached to every error that SQLite reported.
struct SqliteErrorDetail : ErrorDetail {
  int extended_code = 0;
  int primary() const { return extended_code & 0xff; }
};

inline constexpr int kBusy = 5, kLocked = 6, kCorrupt = 11, kNotADatabase = 26;
// True when err (or an error it wraps) came from SQLite with this primary code.
bool has_primary_code(const Error& err, int primary);

inline constexpr std::string_view kDatabaseClosed = "sql: database is closed";
inline constexpr std::string_view kStatementClosed = "sql: statement is closed";
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
// Codes of the errors above, for callers that decide by code.
inline constexpr std::string_view kClosedCode = "sql-closed";
inline constexpr std::string_view kNoRowsCode = "sql-no-rows";
Error database_closed_error();
Error no_rows_error();
// True when err or an error it wraps is the no-rows error.
bool is_no_rows(const Error& err);

using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Bytes>;

struct Row {
  std::vector<Value> columns;
  bool is_null(size_t i) const { return std::holds_alternative<std::nullptr_t>(columns.at(i)); }
  // Conversions in SQLite's manner: NULL gives 0 or "".
  int64_t integer(size_t i) const;
  double real(size_t i) const;
  std::string text(size_t i) const;
  Bytes blob(size_t i) const;
};

struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

struct OpenOptions {
  int busy_timeout_ms = 0;
  bool uri = false;        // the name is a "file:" URI
  bool read_only = false;
  bool create = true;
};

class Database;

class Statement {
 public:
  ~Statement();
  Result<std::vector<Row>> query(const std::vector<Value>& args = {});
  // The first row; kNoRows when there is none.
  Result<Row> query_row(const std::vector<Value>& args = {});
  Result<ExecResult> exec(const std::vector<Value>& args = {});
  void close();
  const std::string& sql() const { return sql_; }

 private:
  friend class Database;
  Statement(std::shared_ptr<Database> db, void* stmt, std::string sql)
      : db_(std::move(db)), stmt_(stmt), sql_(std::move(sql)) {}
  std::shared_ptr<Database> db_;
  void* stmt_;  // sqlite3_stmt, guarded by the database's lock
  std::string sql_;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  static Result<std::shared_ptr<Database>> open(const std::string& name, const OpenOptions& options = {});
  ~Database();

  // Runs a script of one or more statements.
  Status exec_script(std::string_view sql);
  Result<ExecResult> exec(std::string_view sql, const std::vector<Value>& args = {});
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& args = {});
  Result<Row> query_row(std::string_view sql, const std::vector<Value>& args = {});
  Result<std::shared_ptr<Statement>> prepare(std::string_view sql);

  // Closes every statement and the connection; idempotent.
  void close();
  bool closed() const;

  // Runs fn inside BEGIN/COMMIT holding the connection for the whole
  // transaction; rolls back when fn fails.
  Status transaction(const std::function<Status(Database&)>& fn);

  struct Impl;

 private:
  friend class Statement;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::sqlite
