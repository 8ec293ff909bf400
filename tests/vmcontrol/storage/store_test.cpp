// The store's databases: schema, names, drive databases and repair.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/storage/schema.h"
#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::storage {
namespace {

using testing::StoreTest;
namespace fs = std::filesystem;

// Ordering by rowid lists tables as they were created, so the expected lists below fix the
// creation order too. Tables that SQLite keeps for itself are left out.
std::vector<std::string> tables(base::sqlite::Database& db) {
  auto rows =
      db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.text(0));
  return out;
}

// In the rows of table_info, field 1 is the column name and field 2 the declared type; they are
// joined as "id text".
std::vector<std::string> columns(base::sqlite::Database& db, const std::string& table) {
  auto rows = db.query("PRAGMA table_info(`" + table + "`)");
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    std::string type = r.text(2);  // SQLite upper-cases the type names it knows
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(r.text(1) + " " + type);
  }
  return out;
}

TEST_F(StoreTest, SchemaOfBothDatabases) {
  auto main = store->GetTempDB();
  ASSERT_TRUE(main);
  // The match is exact, so a table added to the schema must be added here in its place.
  EXPECT_THAT(tables(**main),
              ::testing::ElementsAre("drives", "log_entries", "command_logs", "completed_events", "server_configs",
                                     "client_configs", "monitor_to_vm_records", "vevududevozed_vm_monitor_to_workers"));
  EXPECT_THAT(
      columns(**main, "drives"),
      ::testing::ElementsAre("id text", "disk_num integer", "mount_path text", "format text", "read_only numeric",
                             "drive_size text", "device_name text", "name text", "initialized numeric",
                             "drive_type text", "metadata text", "mount_options text", "raw numeric"));
  // A second connection by name sees the store's persistent tables through the shared cache.
  auto persist = base::sqlite::Database::open(testing::persistName(number), {.uri = true});
  ASSERT_TRUE(persist);
  EXPECT_THAT(tables(**persist),
              ::testing::ElementsAre("user_infos", "groups", "group_membership", "acls", "access_directories",
                                     "entries", "workers", "vevududevozed_worker_auth_records"));
  EXPECT_THAT(columns(**persist, "user_infos"),
              ::testing::ElementsAre("id text", "created_at datetime", "updated_at datetime", "public_key_der blob",
                                     "role integer", "permissions integer", "account_name text", "full_name text",
                                     "home_folder text", "imported numeric"));
  EXPECT_THAT(columns(**persist, "entries"),
              ::testing::ElementsAre("id integer", "acl_id integer", "object_tag text", "object_name text",
                                     "object_id text", "perms integer"));
  EXPECT_THAT(columns(**persist, "vevududevozed_worker_auth_records"), ::testing::ElementsAre("id text", "group text"));
  // Indexes that SQLite makes for UNIQUE and primary key constraints have no SQL text, so the
  // filter leaves those made with CREATE INDEX.
  auto idx = (*persist)->query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  std::vector<std::string> names;
  for (const auto& r : *idx) names.push_back(r.text(0));
  EXPECT_THAT(names, ::testing::ElementsAre("idx_groups_name", "uniqueLocalPath"));
  auto sql = (*main)->query("SELECT sql FROM sqlite_master WHERE name = 'drives'");
  // table_info does not report constraints, so the name is looked for in the stored CREATE TABLE
  // text.
  EXPECT_THAT(sql->front().text(0), ::testing::HasSubstr("CONSTRAINT `uni_drives_device_name` UNIQUE (`device_name`)"));
  EXPECT_TRUE(store->PersistenceEnabled());
}

TEST_F(StoreTest, SchemaStepAddsMissingColumnsAndKeepsRows) {
  auto db = base::sqlite::Database::open(":memory:");
  ASSERT_TRUE(db);
  // The table starts with two of its four columns and one row, as a database with an older schema
  // would.
  ASSERT_TRUE((*db)->exec_script("CREATE TABLE workers (id text, name text); INSERT INTO workers VALUES ('w', 'n');"));
  ASSERT_TRUE(schema::MigratePersistent(**db));
  // The second run must find nothing to do: adding brick or os again would fail as a duplicate
  // column. The new columns come after the old ones, and the row is still there.
  ASSERT_TRUE(schema::MigratePersistent(**db));
  EXPECT_THAT(columns(**db, "workers"), ::testing::ElementsAre("id text", "name text", "brick text", "os text"));
  EXPECT_EQ((*db)->query("SELECT count(*) FROM workers")->front().integer(0), 1);
}

TEST_F(StoreTest, SharedCacheNamesShareDataPerApplicationNumber) {
  // One store reuses this test's names and another gets a fresh number. The user goes to the
  // persistent database and the drive to the main one, so sharing and separation are checked for
  // both.
  auto same = MakeStoreForZorurud(testing::persistName(number), testing::mainName(number), nullptr);
  auto other = testing::freshNumber();
  auto different = MakeStoreForZorurud(testing::persistName(other), testing::mainName(other), nullptr);
  ASSERT_TRUE(same && different);
  auto u = user("u1");
  ASSERT_TRUE(store->AddUser(u));
  Drive d;
  d.ID = "d1";
  ASSERT_TRUE(store->PutDrive(d));
  EXPECT_EQ((*same)->GetUsers()->size(), 1u);
  EXPECT_EQ((*same)->GetDrives()->size(), 1u);
  EXPECT_TRUE((*different)->GetUsers()->empty());
  EXPECT_TRUE((*different)->GetDrives()->empty());
}

TEST(MakeStore, OpenFailureNamesTheStep) {
  // SQLite creates a missing file but not a missing directory, so the persistent database cannot
  // be opened. The main name is a usable in-memory one and is not the cause.
  auto s = MakeStoreForZorurud("/nonexistent-dir/x/persist.db", "file:memdbnever?mode=memory&cache=shared", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("failed to ", 0), 0u) << s.error().text();
  EXPECT_THAT(s.error().text(), ::testing::HasSubstr("unable to open database file"));
}

TEST(EmptyStore, AnswersUnavailable) {
  auto s = testing::EmptyStore();
  EXPECT_FALSE(s->PersistenceEnabled());
  // Most calls here answer db-unavailable whichever database they need, while GetWorkers has its
  // own code, persist-unavailable.
  EXPECT_EQ(s->GetTempDB().error().text(), "[db-unavailable]: Database unavailable");
  EXPECT_EQ(s->GetUsers().error().code(), "db-unavailable");
  EXPECT_EQ(s->GetDrives().error().code(), "db-unavailable");
  EXPECT_EQ(s->GetWorkers().error().text(), "[persist-unavailable]: Persistence unavailable");
  auto u = UserInfo{};
  EXPECT_EQ(s->UserCreateOrUpdatePermissions(u).error().code(), "db-unavailable");
  // Deleting a home directory counts as done when there is no database, unlike the lookups around
  // it.
  EXPECT_TRUE(s->DeleteHomeAccessDirectoryForUser("u"));
  EXPECT_EQ(s->GetAccessDirectoryByID("x").error().code(), "db-unavailable");
  EXPECT_EQ(s->GetCommandStatus("u", "c").error().code(), "db-unavailable");
  EXPECT_EQ(s->GetMonitorForWorker("w").error().code(), "db-unavailable");
  EXPECT_EQ(s->GetUsersByID({}, true)->size(), 0u);  // no database touched
}

// Hides by recording the path.
struct RecordingHider : FileOperator {
  std::vector<std::string> hidden;
  // Returns the path unchanged, as though hiding did not rename the folder. A request for elevated
  // rights fails the test.
  base::Result<std::string> HideFile(const base::Context&, const std::string& path, bool elevated) override {
    EXPECT_FALSE(elevated);
    hidden.push_back(path);
    return path;
  }
};

// Uses a temporary folder as the drive's mount path and a second store, withHider, over the same
// two in-memory databases. Tests work on withHider, since the base store was built without a file
// operator.
class DriveDBTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root = fs::temp_directory_path() / ("store-drive-" + number);
    fs::create_directories(root);
    hider = std::make_shared<RecordingHider>();
    auto db = store->GetTempDB();
    auto p = base::sqlite::Database::open(testing::persistName(number), {.uri = true});
    // The store is given the open connections together with their names, and PersistDBPath reports
    // that name until a drive's database is loaded.
    withHider = std::make_shared<Store>(*db, testing::mainName(number), *p, testing::persistName(number), hider);
    drive.ID = "drive-1";
    // Disk number 1 lets TryInitializePersistence find this drive as the primary one once it is
    // stored.
    drive.DiskNum = 1;
    drive.MountPath = root.string();
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  std::shared_ptr<RecordingHider> hider;
  std::shared_ptr<Store> withHider;
  Drive drive;
};

TEST_F(DriveDBTest, TryInitializeWithoutPrimaryDriveChangesNothing) {
  auto u = user("kept");
  ASSERT_TRUE(withHider->AddUser(u));
  // No drive has been stored, so there is nothing to load. The call still succeeds, and the
  // database in use and its user stay as they were.
  ASSERT_TRUE(withHider->TryInitializePersistence());
  EXPECT_EQ(withHider->PersistDBPath(), testing::persistName(number));
  EXPECT_EQ(withHider->GetUsers()->size(), 1u);
}

TEST_F(DriveDBTest, WritableDriveGetsHiddenFolderAndWALDatabase) {
  auto u = user("old");
  // This user goes into the in-memory database. It is no longer listed after the switch, which
  // shows that the store reads from the drive.
  ASSERT_TRUE(withHider->AddUser(u));
  ASSERT_TRUE(withHider->PutDrive(drive));
  ASSERT_TRUE(withHider->TryInitializePersistence());
  fs::path folder = root / ".morvane";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: the owner has full
  // access and others have none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(hider->hidden, ::testing::ElementsAre(folder.string()));
  EXPECT_EQ(withHider->PersistDBPath(), (folder / "drive.db").string());
  EXPECT_TRUE(withHider->GetUsers()->empty());  // the drive's own database now
  // WAL mode is recorded in the database file itself, so a new connection can check it.
  auto check = base::sqlite::Database::open((folder / "drive.db").string());
  EXPECT_EQ((*check)->query("PRAGMA journal_mode")->front().text(0), "wal");
}

TEST_F(DriveDBTest, MorvaneFileIsNoFolder) {
  // A regular file takes the folder's name, so drive.db cannot be created below it. The temporary
  // stream is closed at the end of the statement, before the load.
  std::ofstream(root / ".morvane") << "x";
  auto st = withHider->LoadPersistentDriveDB(drive);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to load persistent database on drive: drive-1");
  // The path is set before the database is opened, so after a failed load it already names the
  // drive's file.
  EXPECT_EQ(withHider->PersistDBPath(), (root / ".morvane" / "drive.db").string());
}

TEST_F(DriveDBTest, ReadOnlyDrive) {
  drive.ReadOnly = true;
  // A read-only drive without a database is an error, and the attempt must not create the folder
  // on it.
  auto missing = withHider->LoadPersistentDriveDB(drive);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to load persistent database on drive: drive-1");
  EXPECT_FALSE(fs::exists(root / ".morvane"));

  fs::create_directories(root / ".morvane");
  // A real database is placed on the drive first, so that this load succeeds. The user added next
  // is in the in-memory database, and still finding it shows that the store did not switch to the
  // drive.
  ASSERT_TRUE(openPersistDB((root / ".morvane" / "drive.db").string()));
  auto u = user("current");
  ASSERT_TRUE(withHider->AddUser(u));
  ASSERT_TRUE(withHider->LoadPersistentDriveDB(drive));
  EXPECT_EQ(withHider->GetUsers()->size(), 1u);  // not installed
}

TEST_F(StoreTest, RepairInMemoryFailsAtTheRename) {
  int runs = 0;
  // Repair begins by renaming the database file, and an in-memory name has no file. It must stop
  // there, so the runner is not called and the count stays 0.
  auto st = store->RepairDB([&](const platform::system::ProcessSpec&) {
    ++runs;
    return platform::system::ProcessResult{};
  });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("rename " + testing::persistName(number)));
  EXPECT_EQ(runs, 0);
}

// Builds a real database file with an index that can be damaged. The store gets just the path and
// no connections, and the spaces in both folder and file name test how that path is passed to
// commands.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("repair " + testing::freshNumber());
    fs::create_directories(dir);
    path = (dir / "agent store.db").string();
    auto db = openPersistDB(path);
    ASSERT_TRUE(db);
    // Each of the 2000 rows holds 40 hex digits from 20 random bytes. That is far more than one
    // 4096-byte page, so the index has pages below its root and damage to the root cuts them off.
    ASSERT_TRUE((*db)->exec_script(
        "CREATE TABLE t(x text); CREATE INDEX ix ON t(x);"
        "INSERT INTO t SELECT hex(randomblob(20)) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c "
        "WHERE i < 2000) SELECT i FROM c);"));
    // The index's root page is read now, while the file is intact; damageIndex() needs it to find
    // its target.
    root = (*db)->query("SELECT rootpage FROM sqlite_master WHERE name = 'ix'")->front().integer(0);
    (*db)->close();
    store = std::make_shared<Store>(nullptr, "", nullptr, path, nullptr);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Overwrites cell pointers of the index's root page.
  void damageIndex() {
    // Opening for both reading and writing keeps the existing content, whereas writing alone would
    // empty the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are counted from 1 and taken to be 4096 bytes: root page 5 would start at byte 16384,
    // and writing would begin at 16394.
    f.seekp((root - 1) * 4096 + 10);
    std::string junk;
    // The length is given because the text begins with a zero byte, which would otherwise end it
    // at once. Fifty pairs make 100 bytes.
    for (int i = 0; i < 50; ++i) junk += std::string("\x00\x01", 2);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Returns "ok" for a sound file. A failed query or an empty answer becomes "unreadable", so any
  // other value means damage.
  std::string integrity() {
    auto db = base::sqlite::Database::open(path);
    auto r = (*db)->query("PRAGMA integrity_check");
    return r && !r->empty() ? r->front().text(0) : "unreadable";
  }
  fs::path dir;
  std::string path;
  int64_t root = 0;
  std::shared_ptr<Store> store;
};

TEST_F(RepairTest, RebuildsADamagedFileWhosePathHasSpaces) {
  damageIndex();
  // Makes sure the damage took effect; otherwise the final "ok" would prove nothing.
  ASSERT_NE(integrity(), "ok");
  std::vector<platform::system::ProcessSpec> seen;
  // Records each command and then really runs it, so the file checked below comes from an actual
  // dump and load.
  auto st = store->RepairDB([&](const platform::system::ProcessSpec& s) {
    seen.push_back(s);
    return platform::system::RunProcess(s);
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(seen.size(), 2u);
  // The damaged file has been moved to the .backup name and is dumped from there, then the second
  // command loads into the original path. The path is one whole argument, so its spaces need no
  // quoting.
  EXPECT_THAT(seen[0].args, ::testing::ElementsAre(path + ".backup", ".dump"));
  EXPECT_THAT(seen[1].args, ::testing::ElementsAre(path));
  EXPECT_EQ(integrity(), "ok");
  auto db = base::sqlite::Database::open(path);
  // The damage was confined to the index, so the dump can still read all 2000 rows and the index
  // is built anew from them.
  EXPECT_EQ((*db)->query("SELECT count(*) FROM t")->front().integer(0), 2000);
  EXPECT_FALSE(fs::exists(path + ".backup"));
}

TEST_F(RepairTest, FailedCommandPutsTheFileBack) {
  auto before = fs::file_size(path);
  auto st = store->RepairDB([&](const platform::system::ProcessSpec& s) {
    platform::system::ProcessResult r;
    // The argument count tells the commands apart: the dump has two, the load has just the path.
    // The dump is run for real, so the failure comes at the last step.
    if (s.args.size() == 1) {  // the load leaves a partial file behind and fails
      std::ofstream(path) << "partial";
      r.exit_code = 1;
      r.stderr_data = base::Bytes{'b', 'a', 'd'};
      return r;
    }
    return platform::system::RunProcess(s);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "command failed with message: exit status 1: STDOUT:  STDERR: bad");
  // The partial file is 7 bytes long, so the old size shows that the original replaced it. The
  // backup name is gone because the file was moved back and not copied.
  EXPECT_EQ(fs::file_size(path), before);
  EXPECT_FALSE(fs::exists(path + ".backup"));
}

}  // namespace
}  // namespace vmcontrol::storage
