#include "base/sqlite.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace base::sqlite {
namespace {

std::shared_ptr<Database> memory_db() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db) << db.error().text();
  return *db;
}

TEST(Sqlite, PreparedStatementsBindAndRead) {
  auto db = memory_db();
  ASSERT_TRUE(db->exec_script("CREATE TABLE t (a INTEGER, b TEXT, c BLOB);"));
  auto ins = db->prepare("INSERT INTO t (a, b, c) VALUES (?, ?, ?)");
  ASSERT_TRUE(ins);
  auto r = (*ins)->exec({int64_t{7}, std::string("seven"), Bytes{1, 2}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_insert_id, 1);
  ASSERT_TRUE((*ins)->exec({nullptr, std::string("null a"), nullptr}));
  auto rows = db->query("SELECT a, b, c FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].integer(0), 7);
  EXPECT_EQ((*rows)[0].text(1), "seven");
  EXPECT_EQ((*rows)[0].blob(2), (Bytes{1, 2}));
  EXPECT_TRUE((*rows)[1].is_null(0));
  EXPECT_EQ((*rows)[1].integer(0), 0);
}

TEST(Sqlite, ErrorsCarryResultCodes) {
  auto db = memory_db();
  ASSERT_TRUE(db->exec_script("CREATE TABLE t (a INTEGER PRIMARY KEY);"));
  auto dup = db->exec_script("ALTER TABLE t ADD COLUMN a INTEGER;");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate column name: a");
  auto missing = db->query_row("SELECT a FROM t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNoRows);

  auto dir = std::filesystem::temp_directory_path() / ("sqlite_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "bad.db").string();
  std::ofstream(path) << "this is not a database, just text that is long enough to fill a header......";
  auto bad = Database::open(path);
  ASSERT_TRUE(bad);
  auto st = (*bad)->exec_script("CREATE TABLE IF NOT EXISTS x (a);");
  ASSERT_FALSE(st);
  Error wrapped = Error::wrap("initializing database schema", st.error());
  EXPECT_TRUE(has_primary_code(wrapped, kNotADatabase));
  EXPECT_FALSE(has_primary_code(wrapped, kBusy));
  std::filesystem::remove_all(dir);
}

TEST(Sqlite, EveryCallFailsCleanlyAfterClose) {
  auto db = memory_db();
  ASSERT_TRUE(db->exec_script("CREATE TABLE t (a);"));
  auto stmt = db->prepare("SELECT a FROM t");
  ASSERT_TRUE(stmt);
  db->close();
  db->close();
  EXPECT_EQ((*stmt)->query().error().text(), kDatabaseClosed);
  EXPECT_EQ(db->exec("INSERT INTO t VALUES (1)").error().text(), kDatabaseClosed);
  EXPECT_EQ(db->prepare("SELECT 1").error().text(), kDatabaseClosed);
  EXPECT_TRUE(db->closed());
}

TEST(Sqlite, TransactionRollsBackOnFailure) {
  auto db = memory_db();
  ASSERT_TRUE(db->exec_script("CREATE TABLE t (a INTEGER);"));
  auto st = db->transaction([](Database& d) -> Status {
    TRY(d.exec("INSERT INTO t VALUES (1)"));
    return fail("stop here");
  });
  EXPECT_EQ(st.error().text(), "stop here");
  EXPECT_EQ(db->query("SELECT a FROM t")->size(), 0u);
}

}  // namespace
}  // namespace base::sqlite
