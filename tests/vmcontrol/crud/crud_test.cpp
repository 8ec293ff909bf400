// The generic record store and the annotation rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/msgpack.h"
#include "vmcontrol/crud/crud.h"
#include "vmcontrol/fake_conn.h"
#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::crud {
namespace {

// Gives each test its own database with the tables made. The manager works through the same store
// the tests hold, so a row written by one is seen by the other.
class CrudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A shared-cache memory database is found by its name within the process, so a fresh number
    // keeps one test's rows out of the next.
    path = fmt::format("file:crud{}?mode=memory&cache=shared", storage::testing::freshNumber());
    store = std::make_shared<CrudStore>(path);
    manager = NewAnnotationsManager(NewCrudManager(store));
    keep = base::sqlite::Database::open(path, {.uri = true}).value();  // keeps the memory database alive
    // A fatal failure in SetUp keeps the test body from running, so no test meets missing tables.
    ASSERT_TRUE(manager->AutoMigrate());
  }
  // An ID of 0 means no key yet: Create picks one and writes it back into the record.
  Annotations note(uint64_t id, const std::string& user, const std::string& path = "a.txt", int value = 1) {
    Annotations a;
    a.ID = id;
    a.DriveID = "d";
    a.Path = path;
    a.User = user;
    a.Value = {{"v", value}};
    return a;
  }
  // Makes a request from a caller with the given ID and role. The connection hands out its session
  // as const, hence the cast. No payload is set, because CheckPermission gets the record as a
  // separate argument.
  connection::Request request(const std::string& target, const std::string& userID, int role) {
    auto conn = std::make_shared<testing::FakeConn>();
    auto session = std::const_pointer_cast<agentcore::users::Session>(conn->GetSession());
    session->User->ID = userID;
    session->User->Role = agentcore::permissions::Role(static_cast<uint8_t>(role));
    connection::Request r;
    r.Type = {"annotations", target};
    r.SetConn(conn);
    return r;
  }
  std::string path;
  // Used directly where a test needs to get past the manager's checks, such as an update without
  // an ID.
  std::shared_ptr<CrudStore> store;
  std::shared_ptr<AnnotationsManager> manager;
  std::shared_ptr<base::sqlite::Database> keep;
};

TEST(CrudStoreOpen, OnFirstUseAndAgainAfterAFailure) {
  // The bad path does no harm here; the failure comes from the first call that needs the database,
  // and comes again from the next.
  CrudStore bad("/nonexistent-dir/crud/x.db");
  Annotations a;
  auto st = bad.Create(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "persist-failed");
  EXPECT_THAT(st.error().text(), ::testing::HasSubstr("failed to open database file"));
  std::vector<std::shared_ptr<Annotations>> out;
  EXPECT_EQ(bad.Read(a, out).error().code(), "persist-failed");

  // This database can be opened, so the error below is from the query itself and not from opening.
  std::string name = fmt::format("file:crudlazy{}?mode=memory&cache=shared", storage::testing::freshNumber());
  CrudStore lazy(name);
  // Before AutoMigrate every query meets the missing table.
  EXPECT_EQ(lazy.Read(a, out).error().text(), "no such table: annotations");
}

TEST_F(CrudTest, CreateIsAnUpsert) {
  Annotations first = note(7, "u1", "a.txt", 1);
  ASSERT_TRUE(manager->Create(first));
  // The same ID with every other field changed: the row is overwritten, but keeps its first
  // creation time while the update time moves on.
  Annotations second = note(7, "u2", "b.txt", 2);
  ASSERT_TRUE(manager->Create(second));
  std::vector<std::shared_ptr<Annotations>> all;
  // A filter with no field set matches every row.
  ASSERT_TRUE(manager->Read(Annotations{}, all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->User, "u2");
  EXPECT_EQ(all[0]->Path, "b.txt");
  EXPECT_EQ(base::json::write(all[0]->Value), R"({"v":2})");
  EXPECT_EQ(all[0]->CreatedAt, first.CreatedAt);
  EXPECT_GT(all[0]->UpdatedAt, first.UpdatedAt);

  Annotations fresh = note(0, "u3");
  ASSERT_TRUE(manager->Create(fresh));
  // 7 is the highest ID in the table, so the new row gets 8.
  EXPECT_EQ(fresh.ID, 8u);

  Setting s{"User", "ui", "theme", "dark"};
  ASSERT_TRUE(store->Create(s));
  // Only the value differs from the first setting, so this replaces the row instead of adding a
  // second.
  Setting again{"User", "ui", "theme", "light"};
  ASSERT_TRUE(store->Create(again));
  std::vector<std::shared_ptr<Setting>> settings;
  ASSERT_TRUE(store->Read(Setting{}, settings));
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0]->Value, "light");
  EXPECT_TRUE(settings[0]->IsUserSetting());
  // The type is compared with case, so "user" is not "User". The extra parentheses keep the commas
  // within the braces from splitting the macro's argument.
  EXPECT_FALSE((Setting{"user", "", "", nullptr}.IsUserSetting()));
  EXPECT_TRUE((Setting{"General", "", "", nullptr}.IsGeneralSetting()));
}

// The times the store sets travel under "createdAt" and "updatedAt" in
// both wire forms, and are read back from them.
TEST_F(CrudTest, AnnotationTimesOnTheWire) {
  Annotations a = note(5, "u1");
  ASSERT_TRUE(manager->Create(a));
  // Create fills in the times on the caller's record too, which lets the stored row be compared
  // with it below.
  ASSERT_NE(a.CreatedAt, Time{});
  Annotations stored;
  Annotations byID;
  byID.ID = 5;
  ASSERT_TRUE(manager->Read(byID, stored));
  ASSERT_EQ(stored.CreatedAt, a.CreatedAt);
  ASSERT_EQ(stored.UpdatedAt, a.UpdatedAt);

  auto j = base::json::encode(stored);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "driveID", "path", "user", "value", "createdAt", "updatedAt"}));
  EXPECT_EQ(j["createdAt"], base::json::format_time(stored.CreatedAt));
  Annotations fromJSON;
  ASSERT_TRUE(base::json::decode(j, fromJSON));
  // The time passes through text here and must come back equal, so the format may not drop any
  // precision the store keeps.
  EXPECT_EQ(fromJSON.CreatedAt, stored.CreatedAt);
  EXPECT_EQ(fromJSON.UpdatedAt, stored.UpdatedAt);

  auto m = base::msgpack::parse(base::msgpack::encode(stored));
  ASSERT_TRUE(m);
  ASSERT_NE(m->find("createdAt"), nullptr);
  // In MessagePack a time travels as an extension value, not as the text used in JSON.
  EXPECT_EQ(m->find("updatedAt")->kind, base::msgpack::Value::Kind::kExt);
  Annotations fromMsgpack;
  ASSERT_TRUE(base::msgpack::decode(*m, fromMsgpack));
  EXPECT_EQ(fromMsgpack.CreatedAt, stored.CreatedAt);
  EXPECT_EQ(fromMsgpack.UpdatedAt, stored.UpdatedAt);
  EXPECT_EQ(fromMsgpack.User, "u1");
}

TEST_F(CrudTest, ReadUpdateDeleteAndDistinct) {
  // Each record is copied out of the list, since the elements of an initializer list are const and
  // Create writes to its argument.
  for (auto a : {note(1, "u1"), note(2, "u2"), note(3, "u1", "b.txt")}) ASSERT_TRUE(manager->Create(a));
  Annotations byUser;
  byUser.User = "u1";
  std::vector<std::shared_ptr<Annotations>> found;
  ASSERT_TRUE(manager->Read(byUser, found));
  // Only the fields set in the filter count: u1 has rows 1 and 3.
  EXPECT_EQ(found.size(), 2u);
  Annotations one = note(99, "untouched");
  Annotations none;
  none.User = "nobody";
  // Finding no row is not an error for a single record; the caller's record is left as it was, so
  // success alone doesn't mean something was read.
  ASSERT_TRUE(manager->Read(none, one));
  EXPECT_EQ(one.User, "untouched");

  Annotations changed = note(2, "u2", "a.txt", 5);
  ASSERT_TRUE(manager->Update(changed));
  Annotations filter;
  filter.ID = 2;
  Annotations got;
  ASSERT_TRUE(manager->Read(filter, got));
  EXPECT_EQ(base::json::write(got.Value), R"({"v":5})");
  Annotations inserted = note(0, "u4");
  ASSERT_TRUE(store->Update(inserted));  // key 0 inserts
  // Rows 1 to 3 exist, so the inserted one gets 4.
  EXPECT_EQ(inserted.ID, 4u);
  Setting s{"General", "g", "k", 1};
  // A filled-in Setting still gives Update no condition to select a row by, and the call fails
  // rather than change the whole table.
  EXPECT_EQ(store->Update(s).error().text(), "WHERE conditions required");

  auto users = store->ListDistinctItemsOfAColumn<Annotations>("user");
  ASSERT_TRUE(users);
  // The four rows belong to u1, u2, u1 and u4, which makes three distinct users.
  EXPECT_EQ(users->size(), 3u);
  // A column name can't be bound as a query parameter, so text that would close the quoted name
  // must fail. The read after it shows that the settings table still exists.
  EXPECT_FALSE(store->ListDistinctItemsOfAColumn<Annotations>("user` FROM annotations; DROP TABLE settings; --"));
  EXPECT_TRUE(store->Read(Setting{}, *std::make_unique<std::vector<std::shared_ptr<Setting>>>()));

  // An empty filter reads everything but deletes nothing.
  EXPECT_EQ(store->Delete(Annotations{}).error().text(), "WHERE conditions required");
  // The manager deletes by ID alone, and refuses without one.
  EXPECT_EQ(manager->Delete(byUser).error().text(), "[bad-payload]: an annotation ID is required");
  Annotations noID = note(0, "u1");
  EXPECT_EQ(manager->Update(noID).error().code(), "bad-payload");
  Annotations third;
  third.ID = 3;
  // Row 3 belongs to u1. The wrong user here doesn't stop the delete, because only the ID is used
  // to find the row.
  third.User = "someone-else";
  ASSERT_TRUE(manager->Delete(third));
  ASSERT_TRUE(manager->Read(Annotations{}, found));
  // Rows 1, 2 and 4 remain. The vector still held two records from the earlier read, so a count of
  // 3 also shows that Read replaces its contents.
  EXPECT_EQ(found.size(), 3u);
}

TEST_F(CrudTest, Stats) {
  std::vector<std::shared_ptr<Annotations>> out;
  Annotations file;
  file.DriveID = "d";
  file.Path = "a.txt";
  // With no matching rows the call succeeds with zeros instead of failing.
  auto empty = manager->Stats(file, out);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Count, 0);
  EXPECT_EQ(empty->Users, 0);
  for (auto a : {note(1, "u1"), note(2, "u2"), note(3, "u1"), note(4, "u3", "other.txt")})
    ASSERT_TRUE(manager->Create(a));
  auto st = manager->Stats(file, out);
  // Rows 1 to 3 match the drive and path, and u1 wrote two of them, hence three notes by two
  // users. Row 4 has another path and is left out.
  EXPECT_EQ(st->Count, 3);
  EXPECT_EQ(st->Users, 2);
  EXPECT_EQ(base::json::write(base::json::encode(*st)), R"({"count":3,"users":2})");
  Annotations single;
  // Stats needs a list to read into; a single record is turned down.
  EXPECT_EQ(manager->Stats(file, single).error().text(), "Invalid type read from database");
  // The plain manager has no statistics and allows any target, so the rules tested below come from
  // the annotations manager alone.
  CrudManager plain(store);
  EXPECT_EQ(plain.Stats(file, out).error().text(), "Stats not implemented");
  EXPECT_TRUE(plain.CheckPermission(file, request("anything", "u", 0)));
}

TEST_F(CrudTest, CheckPermission) {
  // The one stored row, against which updates and deletes of ID 1 are judged.
  Annotations owned = note(1, "owner");
  ASSERT_TRUE(manager->Create(owned));
  // Create is judged by the user in the given record, but update and delete by the user of the
  // stored row with that ID. So "someone" can't delete row 1 by putting their own name in the
  // record, while "owner" can, whatever name it carries. Role 1 passes without owning the row, but
  // still needs an ID and a known target.
  struct Case {
    std::string target;
    std::string caller;
    int role;
    Annotations record;
    bool allowed;
  } cases[] = {
      {"read", "x", 0, {}, true},
      {"stats", "x", 0, {}, true},
      {"create", "u", 0, note(0, "other"), false},
      {"create", "u", 0, note(0, "u"), true},
      {"create", "m", 1, note(0, "other"), true},
      {"delete", "owner", 0, note(1, "ignored"), true},
      {"update", "owner", 0, note(1, "ignored"), true},
      {"delete", "someone", 0, note(1, "someone"), false},
      {"delete", "m", 1, note(1, "x"), true},
      {"delete", "owner", 0, note(0, "owner"), false},  // no ID: refused
      {"update", "m", 1, note(0, "owner"), false},
      {"list", "owner", 1, note(1, "owner"), false},
      {"rename", "owner", 1, note(1, "owner"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manager->CheckPermission(c.record, request(c.target, c.caller, c.role)), c.allowed)
        << c.target << " by " << c.caller;
  // A record of another type is refused even for a read, which is otherwise open to every caller
  // here.
  EXPECT_FALSE(manager->CheckPermission(Setting{}, request("read", "x", 1)));

  // A failing read refuses even managers.
  auto broken = NewAnnotationsManager(NewCrudManager(std::make_shared<CrudStore>(
      fmt::format("file:crudnotable{}?mode=memory&cache=shared", storage::testing::freshNumber()))));
  // AutoMigrate was not called on this store, so looking up the owner fails on the missing table.
  EXPECT_FALSE(broken->CheckPermission(note(1, "m"), request("delete", "m", 1)));
}

}  // namespace
}  // namespace vmcontrol::crud
