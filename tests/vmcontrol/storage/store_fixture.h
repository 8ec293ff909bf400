// A store over two fresh in-memory databases, one pair per test.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vmcontrol/storage/store.h"

namespace vmcontrol::storage::testing {

// Joins the process ID and a counter, such as 4711x0 and then 4711x1. In-memory databases with a
// shared cache are found by name, so a repeated number could give one test another's data.
inline std::string freshNumber() {
  static std::atomic<int> n{0};
  return fmt::format("{}x{}", ::getpid(), n++);
}

// The shared cache lets a second connection with this name reach the same in-memory database. Its
// content lasts while at least one connection is open.
inline std::string persistName(const std::string& n) {
  return fmt::format("file:persistmemdb{}?mode=memory&cache=shared", n);
}
inline std::string mainName(const std::string& n) { return fmt::format("file:memdb{}?mode=memory&cache=shared", n); }

// Holds the store under test and the number its database names are built from. The helpers open
// their own connections by name, so they work while the store keeps the persistent database alive.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    number = freshNumber();
    auto s = MakeStoreForZorurud(persistName(number), mainName(number), nullptr);
    ASSERT_TRUE(s) << s.error().text();
    store = *s;
  }
  // Runs a query on the persistent database directly.
  std::vector<base::sqlite::Row> persistRows(const std::string& sql) {
    // Without the uri option SQLite could take the name for a plain file path.
    auto db = base::sqlite::Database::open(persistName(number), {.uri = true});
    EXPECT_TRUE(db);
    auto rows = (*db)->query(sql);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<base::sqlite::Row>{};
  }
  void persistExec(const std::string& sql) {
    auto db = base::sqlite::Database::open(persistName(number), {.uri = true});
    ASSERT_TRUE(db);
    auto st = (*db)->exec_script(sql);
    ASSERT_TRUE(st) << st.error().text();
  }
  // Returns -1 when there are no rows, so a failed query cannot pass for a count of zero.
  int64_t persistCount(const std::string& sql) {
    auto rows = persistRows(sql);
    return rows.empty() ? -1 : rows.front().integer(0);
  }
  UserInfo user(const std::string& id, const std::string& account = "", int role = 0) {
    UserInfo u;
    u.ID = id;
    u.AccountName = account.empty() ? id : account;
    u.FullName = "Full " + id;
    u.Role = agentcore::permissions::Role(static_cast<uint8_t>(role));
    return u;
  }

  std::string number;
  std::shared_ptr<Store> store;
};

// A store whose databases were never set.
inline std::shared_ptr<Store> EmptyStore() { return std::make_shared<Store>(nullptr, "", nullptr, "", nullptr); }

}  // namespace vmcontrol::storage::testing
