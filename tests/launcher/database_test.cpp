/*
 * Opens real SQLite files in a temporary directory through openLauncherDatabaseWith and checks the
 * schema, the migrations, the retries and the error texts. Each test first puts the file in a
 * state (absent, older layout, not a database, or locked by another connection), then opens it the
 * launcher's way. The fixture supplies the path and collects the log, which is how the tests see
 * migrations and busy retries that the returned value does not show.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "launcher/catalogue/meta_cache.h"
#include "support/wait.h"

namespace launcher {

using catalogue::GetLauncherMeta;
using catalogue::isDatabaseBusy;
using catalogue::isDatabaseDamaged;
using catalogue::openLauncherDatabaseWith;
using catalogue::StartupHint;

namespace {

using namespace std::chrono_literals;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep test processes running side by side in separate
    // directories. The remove_all below clears what a crashed run with the same ID may have left.
    dir = std::filesystem::temp_directory_path() /
          ("zorurud-db-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "cache.db").string();
    // The callback captures nothing and reaches the fixture through the self pointer, so it must
    // be uninstalled before the fixture is destroyed; TearDown does that first.
    base::log::capture(
        [](std::string_view line, void* self) {
          auto* test = static_cast<DatabaseTest*>(self);
          test->log += line;
          if (line.find("Launcher database busy") != std::string_view::npos) ++test->busyLines;
        },
        this);
  }
  void TearDown() override {
    base::log::capture(nullptr, nullptr);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::string path;
  std::string log;
  // Atomic because BusyFileIsRetriedThenOpens reads it from its release thread while the opening
  // thread is still logging. The plain log string is read only once that thread has been joined.
  std::atomic<int> busyLines{0};
};

TEST_F(DatabaseTest, FreshFileHasSchemaAndNoMigrationLines) {
  auto cache = openLauncherDatabaseWith(path, 1000ms, 3, 10ms);
  ASSERT_TRUE(cache) << cache.error().text();
  auto meta = GetLauncherMeta(*cache->database);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("version"), "4.1.5");
  EXPECT_EQ(log.find("Migration applied"), std::string::npos);
  // The filter drops SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT brings.
  // The order is by byte value, so appWindow comes before apps: 'W' is 0x57 and 's' is 0x73.
  auto tables = cache->database->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (auto& r : *tables) names.push_back(r.text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"appWindow", "apps", "deps", "meta", "settings"}));
  cache->close();
}

TEST_F(DatabaseTest, OlderFileGainsColumnsAndKeepsRows) {
  {
    // The inner block ends this connection's life before the launcher opens the same file.
    auto db = base::sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec_script(
        "CREATE TABLE deps (name TEXT PRIMARY KEY, app TEXT NOT NULL, logo TEXT NOT NULL, conf TEXT NOT NULL, csig TEXT NOT NULL);"
        "CREATE TABLE apps (file INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, vmaj INTEGER NOT NULL, vmin INTEGER NOT NULL, vpat INTEGER NOT NULL, vrel TEXT);"
        "INSERT INTO deps VALUES ('d', 'app', 'logo', '{}', 'sig');"
        "INSERT INTO apps (name, vmaj, vmin, vpat, vrel) VALUES ('app', 1, 2, 3, NULL);"));
  }
  auto cache = openLauncherDatabaseWith(path, 1000ms, 3, 10ms);
  ASSERT_TRUE(cache) << cache.error().text();
  for (const char* col : {"cert", "time", "updt", "rels", "encl", "vrsn", "lastLaunched"})
    EXPECT_NE(log.find(std::string("Migration applied: ALTER TABLE deps ADD COLUMN ") + col), std::string::npos) << col;
  EXPECT_NE(log.find("Migration applied: ALTER TABLE apps ADD COLUMN built INTEGER NOT NULL default 0;"), std::string::npos);
  // The row was inserted before cert and lastLaunched existed, so it shows what old rows read as
  // after the migration: empty text and 0.
  auto row = cache->database->query_row("SELECT name, cert, lastLaunched FROM deps");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "d");
  EXPECT_EQ(row->text(1), "");
  EXPECT_EQ(row->integer(2), 0);
  auto apps = cache->stmts->appQuery->query();
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].text(4), "");
  cache->close();
}

TEST_F(DatabaseTest, NotADatabaseFailsAtOnceWithDamagedHint) {
  // The temporary stream is closed at the end of this statement, so all 4096 bytes are on disk
  // before the open. SQLite checks the header at the first read, not at open, which is why the
  // expected error names the schema step.
  std::ofstream(path) << std::string(4096, 'x');
  auto start = std::chrono::steady_clock::now();
  // A retry pause far longer than the attempt: ending within it means no retry.
  constexpr auto retryPause = 60s;
  auto cache = openLauncherDatabaseWith(path, 1000ms, 3, retryPause);
  ASSERT_FALSE(cache);
  EXPECT_LT(std::chrono::steady_clock::now() - start, retryPause);
  EXPECT_TRUE(isDatabaseDamaged(cache.error()));
  EXPECT_FALSE(isDatabaseBusy(cache.error()));
  EXPECT_EQ(cache.error().text(), "opening the launcher database " + path +
                                      ": initializing database schema: file is not a database");
  EXPECT_NE(StartupHint(cache.error(), path).find("is damaged. Move or delete it"), std::string::npos);
}

TEST_F(DatabaseTest, BusyFileIsRetriedThenOpens) {
  auto holder = base::sqlite::Database::open(path);
  ASSERT_TRUE(holder);
  // The CREATE commits by itself; the exclusive transaction then stays open and locks out other
  // connections until COMMIT.
  ASSERT_TRUE((*holder)->exec_script("CREATE TABLE x (a); BEGIN EXCLUSIVE; INSERT INTO x VALUES (1);"));
  // Let go once the first attempt has met the lock.
  std::thread release([&] {
    test_support::waitUntil([&] { return busyLines > 0; });
    (void)(*holder)->exec_script("COMMIT;");
  });
  // Attempts for far longer than the hold, however late the release runs.
  auto cache = openLauncherDatabaseWith(path, 100ms, 50, 100ms);
  // Join before the ASSERT: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the process.
  release.join();
  ASSERT_TRUE(cache) << cache.error().text();
  EXPECT_NE(log.find("Launcher database busy (attempt 1 of 50): "), std::string::npos) << log;
  EXPECT_NE(log.find("; retrying in 100ms"), std::string::npos);
  cache->close();
}

TEST_F(DatabaseTest, BusyFileGivesBusyHintAfterLastAttempt) {
  auto holder = base::sqlite::Database::open(path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->exec_script("CREATE TABLE x (a); BEGIN EXCLUSIVE; INSERT INTO x VALUES (1);"));
  // The lock is held by this same thread until the ROLLBACK at the end, so both attempts must meet
  // it and the second one's failure is what comes back.
  auto cache = openLauncherDatabaseWith(path, 50ms, 2, 10ms);
  ASSERT_FALSE(cache);
  EXPECT_TRUE(isDatabaseBusy(cache.error()));
  EXPECT_EQ(StartupHint(cache.error(), path),
            "Another copy of Morvane Zorurud is using the launcher database. If no window is visible, quit it from "
            "Activity Monitor or Task Manager and try again.");
  (void)(*holder)->exec_script("ROLLBACK;");
}

}  // namespace
}  // namespace launcher
