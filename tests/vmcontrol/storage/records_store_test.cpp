// The command log, events, workers, pairings and VPN records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::storage {
namespace {

using ::testing::ElementsAre;
using RecordsStoreTest = testing::StoreTest;

TEST_F(RecordsStoreTest, CommandStatusAndLog) {
  auto now = std::chrono::system_clock::now();
  // Exit code 0 is the success case. Two failures are logged first, so having entries at all is
  // not enough for a true status.
  ASSERT_TRUE(store->LogCommandStatus("bob", "setup", now, 1));
  ASSERT_TRUE(store->LogCommandStatus("bob", "setup", now, 2));
  EXPECT_FALSE(*store->GetCommandStatus("bob", "setup"));
  // User names are matched whole: a success of bob_as_root says nothing about bob, although one
  // name begins with the other.
  ASSERT_TRUE(store->LogCommandStatus("bob_as_root", "setup", now, 0));
  EXPECT_FALSE(*store->GetCommandStatus("bob", "setup"));
  EXPECT_TRUE(*store->GetCommandStatus("bob_as_root", "setup"));
  ASSERT_TRUE(store->LogCommandStatus("bob", "setup", now, 0));
  EXPECT_TRUE(*store->GetCommandStatus("bob", "setup"));
  // An empty user name is compared literally here and matches no entry. GetCommandLog below treats
  // an empty argument as no filter.
  EXPECT_FALSE(*store->GetCommandStatus("", "setup"));

  auto all = store->GetCommandLog("", "");
  // Repeated runs are kept as separate rows in the order logged, so index 2 is the bob_as_root
  // entry and bob alone has three.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].ExitCode, 1);
  EXPECT_EQ((*all)[2].Username, "bob_as_root");
  // The time must come back equal to the clock's own value, so storing it with less precision
  // would fail here.
  EXPECT_EQ((*all)[3].Date, now);
  EXPECT_EQ(store->GetCommandLog("bob", "")->size(), 3u);
  EXPECT_EQ(store->GetCommandLog("", "other")->size(), 0u);

  ASSERT_TRUE(store->MarkEventAsCompleted("boot"));
  // Marking an event again is no error and adds a second row, with ID 2.
  ASSERT_TRUE(store->MarkEventAsCompleted("boot"));
  auto events = store->GetCompletedEvents();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].EventName, "boot");
  EXPECT_EQ((*events)[1].ID, 2u);
}

TEST_F(RecordsStoreTest, WorkersAndTheirGroups) {
  ASSERT_TRUE(store->AddWorker({"w", "worker", "brick", "linux"}));
  EXPECT_FALSE(store->AddWorker({"w", "again", "", ""}));
  EXPECT_EQ(store->GetWorker("w")->Name, "worker");
  auto missing = store->GetWorker("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "record not found");

  ASSERT_TRUE(store->SetAuthGroups("w", {"a", "b"}));
  // The new list replaces the old one: "a" goes, "b" stays and "c" is added.
  ASSERT_TRUE(store->SetAuthGroups("w", {"b", "c"}));
  EXPECT_THAT(*store->GetAuthGroups("w"), ElementsAre("b", "c"));
  // The call is not all or nothing. When the second "d" hits the unique key, "c" is already gone
  // and the first "d" is stored, so the groups read b, d after the error.
  auto twice = store->SetAuthGroups("w", {"b", "d", "d"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(),
            "UNIQUE constraint failed: vevududevozed_worker_auth_records.id, vevududevozed_worker_auth_records.group");
  EXPECT_THAT(*store->GetAuthGroups("w"), ElementsAre("b", "d"));
  // An empty list removes the worker's remaining groups.
  ASSERT_TRUE(store->SetAuthGroups("w", {}));
  EXPECT_TRUE(store->GetAuthGroups("w")->empty());
  ASSERT_TRUE(store->RemoveWorker("w"));
  EXPECT_TRUE(store->GetWorkers()->empty());
}

TEST_F(RecordsStoreTest, PairingsAndMonitorRecords) {
  // A worker without a monitor gives an empty string and not an error.
  EXPECT_EQ(*store->GetMonitorForWorker("w"), "");
  ASSERT_TRUE(store->SetMonitorForWorker("w", "m2"));
  // A worker can have several monitors: after m1 is added, m2 still leads back to w. Storing the
  // same pair again is refused.
  ASSERT_TRUE(store->SetMonitorForWorker("w", "m1"));
  EXPECT_FALSE(store->SetMonitorForWorker("w", "m1"));
  EXPECT_EQ(*store->GetMonitorForWorker("w"), "m1");
  EXPECT_EQ(*store->GetWorkerForMonitor("m2"), "w");
  // Both pairs go at once; had just m1 been removed, the next lookup would return m2.
  ASSERT_TRUE(store->RemoveMonitorForWorker("w"));
  EXPECT_EQ(*store->GetMonitorForWorker("w"), "");

  ASSERT_TRUE(store->AddMonitorRecord("m", "vm"));
  // The monitor ID is the key, and the refused second insert leaves the first VMID, "vm", in
  // place.
  EXPECT_FALSE(store->AddMonitorRecord("m", "vm2"));
  ASSERT_EQ(store->GetAllMonitorRecords()->size(), 1u);
  EXPECT_EQ(store->GetAllMonitorRecords()->front().VMID, "vm");
  ASSERT_TRUE(store->DeleteMonitorRecord("m"));
  EXPECT_TRUE(store->GetAllMonitorRecords()->empty());
}

TEST_F(RecordsStoreTest, VPNConfigurations) {
  // An unknown name is a success holding an empty optional, which keeps it apart from a failed
  // query.
  EXPECT_FALSE(store->GetVPNSrvConfig("srv")->has_value());
  ASSERT_TRUE(store->SetVPNSrvConfig({"srv", "10.0.0.1", "1194", "10.8.0.0/24", "s3cret", "ca", "cert", "key"}));
  // Setting a known name replaces the whole record. Empty fields overwrite too, so the secret
  // becomes "" and does not keep its old value.
  ASSERT_TRUE(store->SetVPNSrvConfig({"srv", "10.0.0.2", "1195", "", "", "", "", ""}));
  auto srv = store->GetVPNSrvConfig("srv");
  ASSERT_TRUE(srv->has_value());
  EXPECT_EQ((*srv)->IP, "10.0.0.2");
  EXPECT_EQ((*srv)->Secret, "");
  // An empty name can be stored once, but a second set is refused and not treated as an update, so
  // the address stays "a".
  ASSERT_TRUE(store->SetVPNSrvConfig({"", "a", "", "", "", "", "", ""}));
  EXPECT_FALSE(store->SetVPNSrvConfig({"", "b", "", "", "", "", "", ""}));
  EXPECT_EQ((*store->GetVPNSrvConfig(""))->IP, "a");

  ASSERT_TRUE(store->SetVPNCliConfig({"conn", "client", "5000", "1.2.3.4", "1194", "net", "x"}));
  // Client records are replaced in the same way, keyed by the connection name.
  ASSERT_TRUE(store->SetVPNCliConfig({"conn", "client2", "", "", "", "", ""}));
  EXPECT_EQ((*store->GetVPNCliConfig("conn"))->ClientName, "client2");
  EXPECT_FALSE(store->GetVPNCliConfig("other")->has_value());
}

}  // namespace
}  // namespace vmcontrol::storage
