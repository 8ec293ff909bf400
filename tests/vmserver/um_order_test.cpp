// The "um" service serves every connection's requests one at a time, in the
// order each connection sent them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "vmcontrol/fake_conn.h"
#include "vmcontrol/handlers/um.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/services.h"

namespace vmserver {
namespace {

namespace users = vmcontrol::users;

// Only List works: it answers its own call number and notes how many calls
// overlapped.
class CountingUsers : public users::UsersManager {
 public:
  base::Result<std::vector<agentcore::users::UserInfo>> List() override {
    // The count includes this call, so a lone call sees 1 and a second one overlapping it sees 2.
    int now = ++inFlight_;
    // Raises the maximum to now without a lock. When the exchange fails, seen is reloaded with the
    // current value, so the loop tries again or stops once another thread has stored something as
    // high.
    for (int seen = maxInFlight.load(); now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    // Slow on purpose: calls that were let overlap would be seen to.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    agentcore::users::UserInfo u;
    // Numbers start at 1. Putting the number in the ID carries the order of the calls out to the
    // replies, where the test can read it.
    u.ID = std::to_string(++calls_);
    // Lowered only after the sleep, so the whole slow stretch counts as being in flight.
    --inFlight_;
    return std::vector<agentcore::users::UserInfo>{u};
  }
  std::atomic<int> maxInFlight{0};

  // From here on the methods return the "not used here" error, or do nothing where there is no
  // result to give, so a request that strays from List does not pass for a success.
  users::WithStatus<agentcore::users::Group> AddGroup(const users::CreateGroupParams&) override {
    return {{}, unused()};
  }
  base::Status AddUserToGroup(const std::string&, const std::string&) override { return unused(); }
  base::Status AddUserToSystemGroup(const std::string&, const std::string&) override { return unused(); }
  users::WithStatus<std::string> ChangePassword(const std::string&) override { return {{}, unused()}; }
  base::Status Delete(const users::DeleteUserParams&) override { return unused(); }
  base::Status DeleteGroup(const users::DeleteGroupParams&) override { return unused(); }
  base::Result<agentcore::users::UserInfo> GetUserByAccountName(const std::string&) override { return unused(); }
  base::Result<agentcore::users::UserInfo> GetUserByID(const std::string&) override { return unused(); }
  base::Result<std::vector<agentcore::users::Group>> ListGroups(const users::ListGroupParams&) override {
    return unused();
  }
  base::Result<std::vector<std::string>> ListSystemGroups() override { return unused(); }
  base::Result<agentcore::users::UserInfo> Register(const users::RegisterUserParams&) override { return unused(); }
  // Listeners are dropped without being stored, so none of them is ever called.
  void RegisterOnGroupAdded(users::Listener) override {}
  void RegisterOnGroupRemoved(users::Listener) override {}
  void RegisterOnGroupUpdated(users::Listener) override {}
  void RegisterOnUserAdded(users::Listener) override {}
  void RegisterOnUserRemoved(users::Listener) override {}
  void RegisterOnUserUpdated(users::Listener) override {}
  base::Status RemoveUserFromGroup(const std::string&, const std::string&) override { return unused(); }
  void SetHomeDiskPath(const std::string&) override {}
  base::Result<agentcore::users::Group> SetMembers(const users::SetGroupMembersParams&) override { return unused(); }
  base::Status SetPermissions(const users::SetUserPermissionsParams&) override { return unused(); }
  base::Status SetRole(const users::SetUserRoleParams&) override { return unused(); }
  base::Status SyncGroup(const users::SyncGroupParams&) override { return unused(); }
  base::Status SyncGroups() override { return unused(); }
  base::Status SyncNativeGroups() override { return unused(); }
  base::Status SyncUsers() override { return unused(); }
  void Wait() override {}

 private:
  static base::Error unusedError() { return base::Error("not used here"); }
  // Converts to a Result of whatever type the method returns, or to a plain Status. That lets the
  // one unused() serve all the different signatures above.
  struct unusedValue {
    template <class T>
    operator base::Result<T>() const { return base::fail(unusedError()); }
    operator base::Status() const { return base::fail(unusedError()); }
  };
  static unusedValue unused() { return {}; }
  std::atomic<int> inFlight_{0};
  std::atomic<int> calls_{0};
};

TEST(UserManagementOrder, OneRequestAtATimeAcrossConnectionsEachInItsOrder) {
  auto root = std::filesystem::path(::testing::TempDir()) / ("um" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto store = vmcontrol::storage::MakeStoreForZorurud("file:umpersist?mode=memory&cache=shared",
                                                       "file:ummain?mode=memory&cache=shared", nullptr);
  ASSERT_TRUE(store) << store.error().text();
  auto owner = std::make_shared<agentcore::users::UserInfo>();
  owner->ID = "owner-1";
  // The drive and access directory managers are those of the default environment; only the users
  // manager is replaced by the counting one.
  auto parts = DefaultServicesEnvironment({{'C', root.string()}})(*store, *owner);
  auto counting = std::make_shared<CountingUsers>();
  auto um = vmcontrol::handlers::NewUserManagementHandler(owner, parts.accessDirectories, parts.driveManager, counting);

  // Two connections with eight requests each make sixteen calls in all.
  constexpr uint32_t kEach = 8;
  std::vector<std::shared_ptr<vmcontrol::testing::FakeConn>> conns{std::make_shared<vmcontrol::testing::FakeConn>(),
                                                                   std::make_shared<vmcontrol::testing::FakeConn>()};
  std::vector<std::thread> senders;
  for (auto& c : conns)
    senders.emplace_back([&um, c] {
      // The IDs follow the order of sending, 1 to 8 on each connection, while the two threads mix
      // freely with each other.
      for (uint32_t id = 1; id <= kEach; ++id) um->Handle(c->MakeRequest(id, "um:list", "\xc0"));
    });
  // Both senders have to finish before Stop, so that every request has been handed over by then.
  for (auto& t : senders) t.join();
  um->Stop();  // serves what it has taken, then joins its worker

  // Exactly 1 is wanted: 2 would mean that calls overlapped, and 0 that List never ran.
  EXPECT_EQ(counting->maxInFlight.load(), 1);
  std::set<int> allCalls;
  for (auto& c : conns) {
    // Fatal, because the loop below indexes the replies up to kEach.
    ASSERT_EQ(c->replies.size(), kEach);
    int last = 0;
    for (uint32_t i = 0; i < kEach; ++i) {
      const auto& r = c->replies[i];
      // Replies must come back in sending order too, so the first one, at index 0, answers request
      // 1.
      EXPECT_EQ(r.RequestID, i + 1);
      ASSERT_FALSE(r.IsError);
      std::vector<agentcore::users::UserInfo> listed;
      ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(r.Payload, listed));
      ASSERT_EQ(listed.size(), 1u);
      int call = std::stoi(listed[0].ID);
      // Numbers have to rise but may skip, since the other connection's calls fall in between: 1,
      // 3, 4 on one and 2, 5, 6 on the other is fine.
      EXPECT_GT(call, last) << "request " << i + 1 << " was served before an earlier one";
      last = call;
      allCalls.insert(call);
    }
  }
  // The set merges equal numbers, so fewer than 16 would mean that two requests were answered from
  // the same call.
  EXPECT_EQ(allCalls.size(), 2 * kEach);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vmserver
