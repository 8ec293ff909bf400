// The stored schema of the agent store's two databases.
#pragma once

#include "base/error.h"
#include "base/sqlite.h"

namespace vmcontrol::storage::schema {

// Brings the database to the schema: missing tables are created with their
// columns, keys and constraints, existing tables get their missing columns,
// then missing indexes are made. Nothing is removed.
base::Status MigrateMain(base::sqlite::Database& db);
base::Status MigratePersistent(base::sqlite::Database& db);

// True when the database has a table of exactly this name.
base::Result<bool> HasTable(base::sqlite::Database& db, std::string_view name);

}  // namespace vmcontrol::storage::schema
