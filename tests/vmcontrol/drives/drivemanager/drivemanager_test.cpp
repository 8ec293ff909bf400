// The drive registry: disk numbers, attach and detach, the cache, usage
// and benchmark.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/drives/drivemanager/fakes.h"
#include "vmcontrol/drives/stub_operator.h"
#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/storage/manager_stores.h"
#include "vmcontrol/storage/store.h"
#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::drives::drivemanager {

using vmcontrol::storage::StoreDrives;
using vmcontrol::storage::StoreGroups;

namespace {

using ::testing::ElementsAre;

// Exercises a real DriveManager whose store, mounter and file operators are test-owned. A test
// seeds records straight into `store` or goes through AttachDrive and AddDrive, then compares
// three views of the outcome: what the manager returns, what the store holds and which mount calls
// were logged. FlakyDriveStore sits between manager and store, so failures can be switched on for
// the manager while the test still reads and writes the store directly. The drive() and params()
// helpers derive mount paths and device names from the ID, so an ID alone tells a drive's records
// and logged calls apart.
Drive drive(const std::string& id, int64_t disk, bool readOnly = false) {
  Drive d;
  d.ID = id;
  d.DiskNum = disk;
  d.MountPath = id + ":/";
  d.DeviceName = "dev-" + id;
  d.DriveType = "native";
  d.ReadOnly = readOnly;
  return d;
}

// Numbering starts at 1 and fills gaps: 1, 2 and 4 taken gives 3. A disk number of -1 takes no
// slot, so {-1, 1, 2} also gives 3. A preferred number wins when it is free (5 stays 5), but a
// taken 2 or a negative -4 falls back to the smallest free number, 3 and 2 here.
TEST(ChooseDiskNum, PreferredWhenFreeElseSmallestFree) {
  struct Case {
    std::vector<int64_t> taken;
    int64_t preferred, want;
  } cases[] = {
      {{}, 0, 1}, {{1, 2, 4}, 0, 3}, {{2, 3}, 0, 1}, {{-1, 1, 2}, 0, 3}, {{1, 2}, 5, 5}, {{1, 2}, 2, 3}, {{1}, -4, 2},
  };
  for (const auto& c : cases) {
    std::vector<Drive> drives;
    for (auto n : c.taken) drives.push_back(drive(std::to_string(n), n));
    EXPECT_EQ(chooseDiskNum(drives, c.preferred), c.want) << c.taken.size() << " pref " << c.preferred;
  }
}

class DriveManagerTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The wrapper forwards to the very store the tests seed and inspect, so a record put through
    // `store` is visible to the manager even while `failPuts` is set.
    flaky = std::make_shared<testing::FlakyDriveStore>(StoreDrives(store));
    mounts = std::make_shared<testing::FakeMountManager>();
    registry = std::make_shared<agentcore::files::fileops::FileOperatorRegistry>();
    // The factory builds a new operator on each call. Two look-ups that return the same pointer
    // therefore prove that the manager kept the first one.
    registry->RegisterFileOperator(
        "native", [](const base::json::Value&) { return std::make_shared<vmcontrol::testing::StubOperator>(); });
  }
  // Every call gives a manager with an empty cache over the same store and mount log, so calling
  // it twice in a test acts like a restart with the records kept.
  std::shared_ptr<DriveManager> make(
      platform::paths::HostPathMapper mapper = platform::paths::HostPathMapper::Default()) {
    DriveEnvironment env{registry, std::move(mapper), nullptr, 4194304 * 2};
    return NewDriveManager(flaky, mounts, StoreGroups(store), agentcore::users::UserInfo{}, env);
  }
  // A preferred slot of 0 means no preference and leads to the smallest free disk number.
  AttachDriveParams params(const std::string& id, int64_t preferred = 0) {
    AttachDriveParams p;
    p.ID = id;
    p.DeviceName = "xvd" + id;
    p.PreferredSlot = preferred;
    return p;
  }

  std::shared_ptr<testing::FlakyDriveStore> flaky;
  std::shared_ptr<testing::FakeMountManager> mounts;
  std::shared_ptr<agentcore::files::fileops::FileOperatorRegistry> registry;
};

TEST_F(DriveManagerTest, AttachMountsStoresAndSharesOneRecord) {
  ASSERT_TRUE(store->PutDrive(drive("c", 1)));
  ASSERT_TRUE(store->PutDrive(drive("d", 2)));
  Drive account = drive("acct", -1);
  account.MountPath = "acct/";
  ASSERT_TRUE(store->PutDrive(account));
  auto dm = make();

  auto attached = dm->AttachDrive(params("e"));
  ASSERT_TRUE(attached) << attached.error().text();
  // Disks 1 and 2 are taken and the -1 record is ignored, which leaves 3. The letter is the one at
  // position disk + 3 in the alphabet, so disk 3 gets the sixth, F.
  EXPECT_EQ((*attached)->DiskNum, 3);
  EXPECT_EQ((*attached)->MountPath, "F:/");
  EXPECT_EQ((*attached)->DriveType, "native");
  EXPECT_THAT(mounts->calls(), ElementsAre("mount e"));
  EXPECT_EQ(store->GetDriveByID("e")->DiskNum, 3);

  auto first = dm->GetDriveByID("e");
  auto second = dm->GetDriveByID("e");
  // Pointers are compared, not fields: the manager caches the object that AttachDrive returned,
  // and a look-up that built an equal copy would fail here.
  EXPECT_EQ(first->get(), attached->get());
  EXPECT_EQ(second->get(), attached->get());
  auto op1 = dm->GetFileOperatorForDrive("e");
  auto op2 = dm->GetFileOperatorForDrive("e");
  ASSERT_TRUE(op1);
  EXPECT_EQ(op1->get(), op2->get());

  // Stored drives not yet looked up come from the store once, then stay.
  auto c1 = dm->GetDriveByID("c");
  auto c2 = dm->GetDriveByID("c");
  EXPECT_EQ(c1->get(), c2->get());
}

TEST_F(DriveManagerTest, AttachRefusals) {
  ASSERT_TRUE(store->PutDrive(drive("c", 1)));
  auto dm = make();

  // An ID that is stored, or only cached, is refused before anything mounts.
  auto dup = dm->AttachDrive(params("c"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "drive c already exists");

  // Disk 24 has no letter.
  auto far = dm->AttachDrive(params("z", 24));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text(), "could not get 27-th character in alphabet");

  mounts->mountResult = base::fail("mount broke");
  auto failed = dm->AttachDrive(params("m"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "mount broke");
  EXPECT_EQ(dm->GetDriveByID("m").error().code(), "drive-dne");
  // Neither `mount c` nor `mount z` is listed, so the duplicate and the disk without a letter were
  // refused before mounting. A mount that itself fails is not followed by an unmount.
  EXPECT_THAT(mounts->calls(), ElementsAre("mount m"));

  // A mount whose record cannot be stored is taken down again.
  mounts->mountResult = {};
  flaky->failPuts = true;
  auto unstored = dm->AttachDrive(params("n"));
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().text(), "insert refused");
  EXPECT_THAT(mounts->calls(), ElementsAre("mount m", "mount n", "unmount n"));
  EXPECT_EQ(dm->GetDriveByID("n").error().code(), "drive-dne");

  flaky->failPuts = false;
  ASSERT_TRUE(dm->AttachDrive(params("q")));
  auto again = dm->AttachDrive(params("q"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "drive q already exists");
}

TEST_F(DriveManagerTest, HomeFlagAndListeners) {
  auto dm = make();
  EXPECT_FALSE(dm->GetHomeDriveOperationsCompleteStatus());
  std::vector<std::string> seen;
  dm->AddListenerOnHomeDriveAttached([&](const Drive& d) -> base::Status {
    seen.push_back("home " + d.ID);
    // A failing home listener neither fails the attach, nor keeps the flag from being set, nor
    // stops the general listener from running after it.
    return base::fail("listener broke");
  });
  dm->AddListenerOnDriveAttached([&](const Drive& d) -> base::Status {
    seen.push_back("any " + d.ID);
    return {};
  });
  ASSERT_TRUE(dm->AttachDrive(params("b", 2)));
  EXPECT_FALSE(dm->GetHomeDriveOperationsCompleteStatus());
  // Disk 2 went to b by preference, so h, which has none, gets the free disk 1. That number is
  // what makes it the home drive.
  ASSERT_TRUE(dm->AttachDrive(params("h")));
  EXPECT_TRUE(dm->GetHomeDriveOperationsCompleteStatus());
  EXPECT_THAT(seen, ElementsAre("any b", "home h", "any h"));

  // AddDrive of disk 1 dispatches nothing; a new manager sees the primary drive.
  auto later = make();
  EXPECT_TRUE(later->GetHomeDriveOperationsCompleteStatus());
}

TEST_F(DriveManagerTest, OneDriveOperationsRefuseTheEmptyID) {
  ASSERT_TRUE(store->PutDrive(drive("c", 1)));
  auto dm = make();
  // Drive c is stored on purpose: a look-up by empty ID would find it, so these calls must turn
  // the empty ID down themselves or they would detach or resize c.
  const std::string dne = "[drive-dne]: specified drive does not exist";
  EXPECT_EQ(dm->DetachDrive({""}).error().text(), dne);
  EXPECT_EQ(dm->ResizeDrive(AttachDriveParams{}).error().text(), dne);
  EXPECT_EQ(dm->GetFileOperatorForDrive("").error().text(), dne);
  EXPECT_FALSE(dm->DriveAttached({""}));
  EXPECT_EQ(dm->DetachDrive({"nope"}).error().text(), dne);
  EXPECT_TRUE(mounts->calls().empty());
  EXPECT_TRUE(store->GetDriveByID("c"));
}

// The look-up itself takes the empty ID like any other: the store's first
// drive, kept in the cache under the empty ID.
TEST_F(DriveManagerTest, LookupOfTheEmptyIDGivesTheFirstDrive) {
  auto dm = make();
  EXPECT_EQ(dm->GetDriveByID("").error().code(), "drive-dne");
  // The higher disk is stored first, so a look-up that followed insertion order would give d. The
  // miss above was not cached either, or this look-up would still fail.
  ASSERT_TRUE(store->PutDrive(drive("d", 2)));
  ASSERT_TRUE(store->PutDrive(drive("c", 1)));
  auto first = dm->GetDriveByID("");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)->ID, "c");
  EXPECT_EQ(dm->GetDriveByID("")->get(), first->get());
}

TEST_F(DriveManagerTest, DetachAndDelete) {
  auto dm = make();
  ASSERT_TRUE(dm->AttachDrive(params("b")));
  mounts->unmountResult = base::fail("busy volume");
  EXPECT_EQ(dm->DetachDrive({"b"}).error().text(), "busy volume");
  // A refused unmount leaves both the stored record and the cached one, so the detach can be tried
  // again.
  EXPECT_TRUE(store->GetDriveByID("b"));
  EXPECT_TRUE(dm->GetDriveByID("b"));

  mounts->unmountResult = {};
  ASSERT_TRUE(dm->DetachDrive({"b"}));
  EXPECT_EQ(dm->GetDriveByID("b").error().code(), "drive-dne");

  auto d = std::make_shared<Drive>(drive("x", 2));
  ASSERT_TRUE(dm->AddDrive(d));
  // AddDrive caches the caller's own object and stores its record without mounting anything.
  EXPECT_EQ(dm->GetDriveByID("x")->get(), d.get());
  EXPECT_FALSE(dm->AddDrive(d));  // already stored
  ASSERT_TRUE(dm->DeleteDrive("x"));
  EXPECT_EQ(dm->GetDriveByID("x").error().code(), "drive-dne");
  ASSERT_TRUE(dm->AddDrive(std::make_shared<Drive>(drive("y", 3))));
  ASSERT_TRUE(dm->DeleteAllDrives());
  EXPECT_TRUE(dm->GetDrives()->empty());
  EXPECT_EQ(dm->GetDriveByID("y").error().code(), "drive-dne");
  // The first `unmount b` is the refused try and the second the one that worked. Drives x and y
  // are absent because adding and deleting records never reaches the mount manager.
  EXPECT_THAT(mounts->calls(), ElementsAre("mount b", "unmount b", "unmount b"));
}

TEST_F(DriveManagerTest, UsageAndBenchmark) {
  vmcontrol::testing::TempDir c, d;
  // The IDs must be C and D here: drive() turns them into the paths `C:/` and `D:/`, which the
  // mapper sends to two real folders that can be measured and written to.
  auto dm = make(platform::paths::HostPathMapper({{'C', c.path()}, {'D', d.path()}}));
  // The empty ID stands for all drives in these two calls, so an empty store gives an empty map
  // and no error, while an unknown ID fails.
  EXPECT_EQ(dm->GetDriveUsages({""})->size(), 0u);
  EXPECT_FALSE(dm->GetDriveUsages({"nope"}).has_value());
  EXPECT_FALSE(dm->BenchmarkDrive({"nope"}).has_value());

  ASSERT_TRUE(dm->AddDrive(std::make_shared<Drive>(drive("C", 1))));
  ASSERT_TRUE(dm->AddDrive(std::make_shared<Drive>(drive("D", 2, true))));
  auto usage = dm->GetDriveUsages({""});
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->size(), 2u);
  EXPECT_GT(usage->at("C").TotalStorage, 0u);
  EXPECT_EQ(usage->at("C").UsedStorage, usage->at("C").TotalStorage - usage->at("C").FreeStorage);

  auto all = dm->BenchmarkDrive({""});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);  // the read-only drive is skipped
  EXPECT_GT(all->at("C").WriteSpeedMBps, 0);
  auto readOnly = dm->BenchmarkDrive({"D"});
  ASSERT_TRUE(readOnly);
  // Read-only D is left out of the run over all drives but still gets an entry when it is asked
  // for by name.
  EXPECT_EQ(readOnly->count("D"), 1u);

  // This switch makes GetDrives fail, which the calls over all drives depend on.
  flaky->failReads = true;
  EXPECT_FALSE(dm->GetDriveUsages({""}).has_value());
  EXPECT_FALSE(dm->BenchmarkDrive({""}).has_value());
}

}  // namespace
}  // namespace vmcontrol::drives::drivemanager
