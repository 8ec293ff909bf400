// The stored schema of the agent store's two databases.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace vmcontrol::storage::schema {

struct Column {
  const char* name;
  const char* definition;  // type and column constraints
};

struct Index {
  const char* name;
  const char* columns;  // quoted column list
  bool unique;
};

struct Table {
  const char* name;
  std::vector<Column> columns;
  std::vector<const char*> constraints;  // table constraints, in order
  std::vector<Index> indexes;
};

// Creates each missing table with its columns, keys and constraints, gives
// an existing one its missing columns, then makes missing indexes.
base::Status Migrate(base::sqlite::Database& db, const std::vector<Table>& tables);

// Brings the database to the schema: missing tables are created with their
// columns, keys and constraints, existing tables get their missing columns,
// then missing indexes are made. Nothing is removed.
base::Status MigrateMain(base::sqlite::Database& db);
base::Status MigratePersistent(base::sqlite::Database& db);

// True when the database has a table of exactly this name.
base::Result<bool> HasTable(base::sqlite::Database& db, std::string_view name);

}  // namespace vmcontrol::storage::schema
