#include <gtest/gtest.h>

#include <atomic>

#include "users/accounts.h"

namespace users {
namespace {

// A client that counts its closes; closable or not by choice.
class CountingClient : public OAuthClient {
 public:
  base::Result<std::unique_ptr<WriteStream>> CreateFile(const std::string&) override { return base::fail("no"); }
  base::Result<UserDetails> GetAccountDetails() override { return UserDetails{}; }
  base::Result<File> GetFileMetadata(const std::string&) override { return File{}; }
  base::Result<std::vector<File>> ListDirectory(const std::string&) override { return std::vector<File>{}; }
  base::Result<std::vector<DriveResponse>> ListDrives(const std::string&) override {
    return std::vector<DriveResponse>{};
  }
  base::Result<std::unique_ptr<ReadStream>> ReadFile(const std::string&) override { return base::fail("no"); }
  std::string_view Kind() const override { return "CountingClient"; }
  // Only the closable subclass raises this; here it stays 0.
  std::atomic<int> closes{0};
};
class ClosableCountingClient : public CountingClient, public ClosableClient {
 public:
  base::Status Close() override {
    ++closes;
    // Failing after the count is raised lets the tests show that a close error doesn't stop a
    // removal.
    return base::fail("close failed");
  }
};

// Details are the same for every user, so tests tell records apart by id and client alone.
// Provider reads sftpreadonly even when the client is not closable.
UserPtr makeUser(const std::string& id, std::shared_ptr<OAuthClient> client) {
  return std::make_shared<User>(User{id, UserDetails{"acct", "Name", "e@x", "", "sftpreadonly"}, std::move(client)});
}

TEST(UserManager, EmptyRegistryListsNothing) { EXPECT_TRUE(NewUserManager()->GetAllUsers().empty()); }

TEST(UserManager, AddKeepsFirstAndRefusesDuplicate) {
  auto m = NewUserManager();
  auto c1 = std::make_shared<ClosableCountingClient>();
  auto c2 = std::make_shared<ClosableCountingClient>();
  auto first = makeUser("u@h:22", c1);
  ASSERT_TRUE(m->AddUser(first));
  // Same ID, other client: the add is refused, the first record stays, and the refused client is
  // not closed.
  auto again = m->AddUser(makeUser("u@h:22", c2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "client for the user already exists");
  EXPECT_EQ(*m->GetUser("u@h:22"), first);  // the record itself, not a copy
  EXPECT_EQ(c2->closes, 0);
}

TEST(UserManager, AbsentIDErrors) {
  auto m = NewUserManager();
  auto got = m->GetUser("nobody");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "client for the user id :nobody , does not exist");
  // Update does not insert: an unknown ID gives the same error text as a lookup.
  auto upd = m->UpdateUser("nobody", makeUser("nobody", nullptr));
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().text(), "client for the user id :nobody , does not exist");
  m->RemoveUser("nobody");  // no error, nothing happens
}

TEST(UserManager, RemoveClosesOnlyClosableClients) {
  auto m = NewUserManager();
  auto sftp = std::make_shared<ClosableCountingClient>();
  auto cloud = std::make_shared<CountingClient>();
  ASSERT_TRUE(m->AddUser(makeUser("a", sftp)));
  ASSERT_TRUE(m->AddUser(makeUser("b", cloud)));
  m->RemoveUser("a");  // its close error is ignored
  m->RemoveUser("b");
  // The record is already gone, so this second removal must not close the client again; the count
  // stays at 1.
  m->RemoveUser("a");
  EXPECT_EQ(sftp->closes, 1);
  EXPECT_EQ(cloud->closes, 0);
  EXPECT_TRUE(m->GetAllUsers().empty());
}

TEST(UserManager, UpdateReplacesWithoutClosingAndClearClosesAll) {
  auto m = NewUserManager();
  auto old = std::make_shared<ClosableCountingClient>();
  auto fresh = std::make_shared<ClosableCountingClient>();
  ASSERT_TRUE(m->AddUser(makeUser("a", old)));
  // Update swaps the record but leaves the old client open, so closing that one is up to whoever
  // still holds it.
  ASSERT_TRUE(m->UpdateUser("a", makeUser("a", fresh)));
  EXPECT_EQ(old->closes, 0);
  EXPECT_EQ((*m->GetUser("a"))->Client, fresh);
  m->ClearUser();
  EXPECT_EQ(fresh->closes, 1);
  EXPECT_TRUE(m->GetAllUsers().empty());
}

TEST(UserRecord, JsonHasSixMembersAndNoClient) {
  User u{"bob@host:22", UserDetails{"bob", "bob", "", "", "sftpreadwrite"}, std::make_shared<CountingClient>()};
  // The ID and the five details come out flat in one object, and the client is left out.
  EXPECT_EQ(base::json::write(json_encode(u)),
            R"({"id":"bob@host:22","account_id":"bob","name":"bob","email":"","country":"","provider":"sftpreadwrite"})");
  User back;
  // Keys match whatever their case, as "ID" and "Provider" show, and absent members are no error.
  ASSERT_TRUE(json_decode(base::json::parse(R"({"ID":"x","Provider":"box","email":"1"})").value(), back));
  EXPECT_EQ(back.ID, "x");
  EXPECT_EQ(back.Details.Provider, "box");
  EXPECT_EQ(back.Details.Email, "1");
}

TEST(AccountIDs, Forms) {
  EXPECT_EQ(OAuthAccountID(UserDetails{"a@b.c", "", "", "", "googledrive"}), "a@b.c-googledrive");
  // An IPv6 host gets no brackets, so only the last colon sets off the port.
  EXPECT_EQ(SFTPAccountID("bob", "::1", 2222), "bob@::1:2222");  // host as typed
}

}  // namespace
}  // namespace users
