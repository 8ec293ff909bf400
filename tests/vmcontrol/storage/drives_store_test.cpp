// Drives and log entries in the main database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::storage {
namespace {

using DrivesStoreTest = testing::StoreTest;

// The mount path comes from the ID, so "b" gives "b:/" and drives with different IDs get different
// paths. The device name is stored as passed, which lets a test make two drives collide on it
// alone.
Drive drive(const std::string& id, int64_t disk, const std::string& device) {
  Drive d;
  d.ID = id;
  d.DiskNum = disk;
  d.MountPath = id + ":/";
  d.DeviceName = device;
  d.DriveType = "native";
  return d;
}

TEST_F(DrivesStoreTest, UniqueKeysAndLookups) {
  // With the table still empty the lookup has no row to return, and the caller gets the code
  // drive-dne inside the full error text.
  EXPECT_EQ(store->GetDriveByID("").error().text(), "[drive-dne]: specified drive does not exist");
  ASSERT_TRUE(store->PutDrive(drive("b", 1, "dev-b")));
  // Disk number, path and device all differ from the stored drive, so the ID is the one value left
  // to collide and the error has to name drives.id. The refused insert must not touch the stored
  // row, which keeps disk number 1.
  Drive again = drive("b", 2, "dev-x");
  again.MountPath = "other";
  auto st = store->PutDrive(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "UNIQUE constraint failed: drives.id");
  EXPECT_EQ(store->GetDriveByID("b")->DiskNum, 1);

  // An empty device name is stored as a value and not as NULL. SQLite lets NULLs repeat in a
  // UNIQUE column, so with NULL the second drive would be accepted.
  ASSERT_TRUE(store->PutDrive(drive("c", 0, "")));
  auto emptyDevice = store->PutDrive(drive("d", 0, ""));
  ASSERT_FALSE(emptyDevice);
  EXPECT_EQ(emptyDevice.error().text(), "UNIQUE constraint failed: drives.device_name");
  EXPECT_EQ(store->GetDriveByDeviceName("")->ID, "c");
  EXPECT_EQ(store->GetDriveByDeviceName("dev-b")->ID, "b");
  // The empty ID sets no condition: the first drive by ID, whatever was
  // stored first.
  ASSERT_TRUE(store->PutDrive(drive("a", 5, "dev-a")));
  EXPECT_EQ(store->GetDriveByID("")->ID, "a");
  EXPECT_EQ(store->GetDriveByDeviceName("nope").error().code(), "drive-dne");
}

TEST_F(DrivesStoreTest, PrimaryDrive) {
  // Having no primary drive is a success that holds an empty optional, so callers must check the
  // result and then the optional.
  auto none = store->GetPrimaryDrive();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Disk number 1 marks a candidate. "a" has the lowest ID but disk number 0 and is passed over;
  // "z" and "m" tie on 1, and the lower ID wins although "z" was stored first.
  ASSERT_TRUE(store->PutDrive(drive("z", 1, "dz")));
  ASSERT_TRUE(store->PutDrive(drive("m", 1, "dm")));
  ASSERT_TRUE(store->PutDrive(drive("a", 0, "da")));
  EXPECT_EQ(store->GetPrimaryDrive()->value().ID, "m");
}

TEST_F(DrivesStoreTest, RemovalAndJSONColumns) {
  Drive d = drive("r", 3, "dr");
  d.Metadata = base::json::Value::object();
  // The keys are set as zeta, then account, but are written back with account first, so the text
  // compared below does not depend on the order of insertion.
  d.Metadata["zeta"] = 1;
  d.Metadata["account"] = {{"name", "x"}};
  d.MountOptions = {{"fs", "ntfs"}};
  ASSERT_TRUE(store->PutDrive(d));
  ASSERT_TRUE(store->PutDrive(drive("plain", 4, "dp")));
  auto all = store->GetDrives();
  ASSERT_EQ(all->size(), 2u);
  auto r = store->GetDriveByID("r");
  EXPECT_EQ(base::json::write(r->Metadata), R"({"account":{"name":"x"},"zeta":1})");
  EXPECT_EQ(r->MountOptions.at("fs"), "ntfs");
  auto plain = store->GetDriveByID("plain");
  EXPECT_TRUE(plain->Metadata.is_null());
  EXPECT_TRUE(plain->MountOptions.empty());
  // The raw query is needed because a null Metadata and an empty MountOptions could also be read
  // back from stored JSON text. Both columns must be SQL NULL when unset.
  auto raw = store->GetTempDB().value()->query(
      "SELECT metadata IS NULL, mount_options IS NULL FROM drives WHERE id = 'plain'");
  EXPECT_EQ(raw->front().integer(0), 1);
  EXPECT_EQ(raw->front().integer(1), 1);

  // Removing an unknown ID succeeds, but an empty ID would set no condition and so match the whole
  // table, and is refused. Clearing the table takes RemoveAllDrives, which also succeeds when
  // nothing is left.
  EXPECT_TRUE(store->RemoveDrive("never"));
  EXPECT_EQ(store->RemoveDrive("").error().text(), "WHERE conditions required");
  ASSERT_TRUE(store->RemoveDrive("r"));
  EXPECT_EQ(store->GetDrives()->size(), 1u);
  ASSERT_TRUE(store->RemoveAllDrives());
  EXPECT_TRUE(store->GetDrives()->empty());
  EXPECT_TRUE(store->RemoveAllDrives());
}

TEST_F(DrivesStoreTest, LogEntriesArePagedByIdentifierRange) {
  EXPECT_EQ(*store->CountLogEntries(), 0);
  for (int i = 1; i <= 20; ++i) {
    agentcore::logger::LogEntry e;
    e.LogLevel = "Info";
    e.Data = "entry " + std::to_string(i);
    e.Context.UserID = "u";
    // Saving fills in the ID and creation time of the caller's own entry. In a fresh database
    // entry i gets ID i, which the page checks below rely on.
    ASSERT_TRUE(store->SaveLogEntry(e));
    ASSERT_EQ(e.ID, static_cast<uint64_t>(i));
    EXPECT_NE(e.CreatedAt.time_since_epoch().count(), 0);
  }
  EXPECT_EQ(*store->CountLogEntries(), 20);
  auto ids = [&](int64_t after, int64_t count) {
    std::vector<uint64_t> out;
    auto page = store->GetLogEntries(after, count);
    for (const auto& e : *page) out.push_back(e.ID);
    return out;
  };
  // The first argument is an exclusive lower bound and the second a count: (10, 5) gives 11 to 15.
  EXPECT_THAT(ids(10, 5), ::testing::ElementsAre(11, 12, 13, 14, 15));
  EXPECT_THAT(ids(0, 5), ::testing::ElementsAre(1, 2, 3, 4, 5));
  // A count of zero or less lifts the limit, so (10, 0) gives the ten entries 11 to 20. A negative
  // start acts like zero, and (-3, -1) returns all 20.
  EXPECT_EQ(ids(10, 0).size(), 10u);
  EXPECT_EQ(ids(10, 0).front(), 11u);
  EXPECT_EQ(ids(0, 0).size(), 20u);
  EXPECT_EQ(ids(-3, -1).size(), 20u);

  auto page = store->GetLogEntries(2, 1);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Data, "entry 3");
  EXPECT_EQ((*page)[0].Context.UserID, "u");

  // This entry already carries ID 3, so saving it replaces that row and the page after 2 shows the
  // new text.
  agentcore::logger::LogEntry rewrite = (*page)[0];
  rewrite.Data = "changed";
  ASSERT_TRUE(store->SaveLogEntry(rewrite));
  EXPECT_EQ((*store->GetLogEntries(2, 1))[0].Data, "changed");
  agentcore::logger::LogEntry fresh;
  // An ID that is set but not yet in the table is kept: the row is stored as 99, not as the next
  // number, 21.
  fresh.ID = 99;
  fresh.Data = "kept id";
  ASSERT_TRUE(store->SaveLogEntry(fresh));
  EXPECT_EQ((*store->GetLogEntries(98, 1))[0].Data, "kept id");
}

}  // namespace
}  // namespace vmcontrol::storage
