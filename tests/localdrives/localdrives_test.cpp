// The computer's drives as native drives, and the owner's "Home".
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "localdrives/localdrives.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/drives/drivemanager/fakes.h"
#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/storage/manager_stores.h"
#include "vmcontrol/storage/store_fixture.h"

namespace localdrives {
namespace {

namespace fs = std::filesystem;
using vmcontrol::drives::Drive;
using vmcontrol::testing::TempDir;

constexpr const char* kC = "28f709d79730058e2a461518e34126da18ceda07729e792c92f7ca1251e730bf";
constexpr const char* kBobHome = "84d856ff7f4caa04cf2e8e6ecaf36de64556ce34fd45d4550458e19d13e22b28";

class LocalDrivesTest : public vmcontrol::storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dm = vmcontrol::drives::drivemanager::NewDriveManager(vmcontrol::storage::StoreDrives(store),
                                                          std::make_shared<vmcontrol::testing::FakeMountManager>(),
                                                          vmcontrol::storage::StoreGroups(store), {}, {});
    fs::create_directories(tmp.path() + "/labels");
    fs::create_directories(tmp.path() + "/dev");
    std::ofstream(tmp.path() + "/dev/sdb1") << "";
    fs::create_symlink(tmp.path() + "/dev/sdb1", tmp.path() + "/labels/My\\x20Data");
    // C: plain, D: a labelled read-only volume mounted at its folder.
    std::ofstream(tmp.path() + "/mounts") << "/dev/root / ext4 rw,relatime 0 0\n"
                                          << tmp.path() << "/dev/sdb1 " << d.path() << " vfat ro,noatime 0 0\n";
  }
  std::shared_ptr<Volumes> volumes(LetterTable letters) {
    return HostVolumes(std::move(letters), tmp.path() + "/mounts", tmp.path() + "/labels");
  }

  TempDir tmp, c, d;
  std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> dm;
};

TEST_F(LocalDrivesTest, RefreshNumbersReadableDrivesInLetterOrder) {
  // A: has no folder: skipped, and takes no disk number.
  auto v = volumes({{'A', tmp.path() + "/missing"}, {'C', c.path()}, {'D', d.path()}});
  ASSERT_TRUE(RefreshDriveInformation(*dm, *v));
  auto drives = dm->GetDrives();
  ASSERT_TRUE(drives);
  ASSERT_EQ(drives->size(), 2u);
  std::map<int64_t, Drive> byDisk;
  for (auto& x : *drives) byDisk[x.DiskNum] = x;
  EXPECT_EQ(byDisk[1].ID, kC);
  EXPECT_EQ(byDisk[1].MountPath, "C:\\");
  EXPECT_EQ(byDisk[1].DeviceName, "C:");
  EXPECT_EQ(byDisk[1].Name, "Local Disk (C:)");
  EXPECT_EQ(byDisk[1].DriveType, "native");
  EXPECT_FALSE(byDisk[1].ReadOnly);
  EXPECT_EQ(byDisk[2].MountPath, "D:\\");
  EXPECT_EQ(byDisk[2].Name, "My Data (D:)");
  EXPECT_EQ(byDisk[2].Format, "vfat");
  EXPECT_TRUE(byDisk[2].ReadOnly);

  // A storage account's drive survives; the same letters give the same IDs.
  auto account = std::make_shared<Drive>();
  account->ID = "acct";
  account->DiskNum = -1;
  account->MountPath = "acct/";
  account->DriveType = "onedrive";
  account->DeviceName = "acct";
  ASSERT_TRUE(dm->AddDrive(account));
  auto before = dm->GetDriveByID(kC);
  ASSERT_TRUE(RefreshDriveInformation(*dm, *v));
  auto after = dm->GetDriveByID(kC);
  ASSERT_TRUE(after);
  EXPECT_NE(before->get(), after->get());  // records are made anew
  EXPECT_EQ(dm->GetDrives()->size(), 3u);
  EXPECT_TRUE(dm->GetDriveByID("acct"));
}

TEST_F(LocalDrivesTest, RefreshFailures) {
  struct NoList : Volumes {
    base::Result<std::vector<std::string>> GetLogicalDriveStrings() override { return base::fail("no drives"); }
    base::Result<VolumeInformation> GetVolumeInformation(const std::string&) override { return VolumeInformation{}; }
  } noList;
  EXPECT_EQ(RefreshDriveInformation(*dm, noList).error().text(), "failed to list logical volumes on windows: no drives");

  // The store refuses C:'s second insert under another ID: the add fails.
  Drive clash;
  clash.ID = "other";
  clash.MountPath = "C:\\";
  clash.DeviceName = "C:";
  clash.DriveType = "onedrive";
  ASSERT_TRUE(store->PutDrive(clash));
  auto st = RefreshDriveInformation(*dm, *volumes({{'C', c.path()}}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("failed to add drive: UNIQUE constraint failed"));
}

TEST_F(LocalDrivesTest, HomePlace) {
  Drive cDrive;
  cDrive.ID = kC;
  cDrive.DiskNum = 1;
  cDrive.MountPath = "C:\\";
  cDrive.DeviceName = "C:";
  ASSERT_TRUE(store->PutDrive(cDrive));
  auto homeStore = StoreHome(store);
  HomeFolderFn bob = [] { return base::Result<std::string>("C:\\Users\\bob"); };
  ASSERT_TRUE(SetupHomePlace(*homeStore, {}, bob));
  ASSERT_TRUE(SetupHomePlace(*homeStore, {}, bob));
  auto all = store->GetAllAccessDirectories();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, kBobHome);
  EXPECT_EQ((*all)[0].Name, "Home");
  EXPECT_EQ((*all)[0].DriveID, kC);
  EXPECT_EQ((*all)[0].Path, "Users/bob");
  EXPECT_FALSE((*all)[0].UserHome);

  HomeFolderFn share = [] { return base::Result<std::string>("Z:\\home"); };
  EXPECT_EQ(SetupHomePlace(*homeStore, {}, share).error().text(),
            "unable to determine which drive user home directory (Z:\\home) is on");
  HomeFolderFn none = [] { return base::Result<std::string>(""); };
  EXPECT_EQ(SetupHomePlace(*homeStore, {}, none).error().text(), "current user has no known home directory");
  EXPECT_EQ(store->GetAllAccessDirectories()->size(), 1u);
}

// Answers the look-up with `stored` and records which write it is asked for.
class RecordingHome : public HomeStore {
 public:
  std::vector<Drive> drives;
  std::optional<vmcontrol::accessdirectories::AccessDirectory> stored;
  std::vector<std::pair<std::string, vmcontrol::accessdirectories::AccessDirectory>> writes;
  base::Status refuse;  // what both writes answer

  base::Result<std::vector<Drive>> GetDrives() override { return drives; }
  base::Result<vmcontrol::accessdirectories::AccessDirectory> GetAccessDirectoryByID(const std::string&) override {
    if (stored) return *stored;
    return base::fail("access directory not found");
  }
  base::Status CreateAccessDirectory(vmcontrol::accessdirectories::AccessDirectory dir) override {
    writes.emplace_back("create", std::move(dir));
    return refuse;
  }
  base::Status CreateOrUpdateAccessDirectory(vmcontrol::accessdirectories::AccessDirectory dir) override {
    writes.emplace_back("createOrUpdate", std::move(dir));
    return refuse;
  }
};

TEST(HomePlaceWrites, CreateWhenTheLookUpFailsElseCreateOrUpdate) {
  Drive cDrive;
  cDrive.ID = kC;
  cDrive.MountPath = "C:\\";
  HomeFolderFn bob = [] { return base::Result<std::string>("C:\\Users\\bob"); };

  RecordingHome none;
  none.drives = {cDrive};
  ASSERT_TRUE(SetupHomePlace(none, {}, bob));
  ASSERT_EQ(none.writes.size(), 1u);
  EXPECT_EQ(none.writes[0].first, "create");
  const auto& made = none.writes[0].second;
  EXPECT_EQ(made.ID, kBobHome);
  EXPECT_EQ(made.Name, "Home");
  EXPECT_EQ(made.DriveID, kC);
  EXPECT_EQ(made.Path, "Users/bob");

  RecordingHome found;
  found.drives = {cDrive};
  found.stored.emplace();
  found.stored->ID = kBobHome;
  found.stored->Name = "My home";
  found.stored->DriveID = "old-drive";
  found.stored->Path = "old/path";
  ASSERT_TRUE(SetupHomePlace(found, {}, bob));
  ASSERT_EQ(found.writes.size(), 1u);
  EXPECT_EQ(found.writes[0].first, "createOrUpdate");
  EXPECT_EQ(found.writes[0].second.Name, "My home");  // the stored record, its place brought up to date
  EXPECT_EQ(found.writes[0].second.DriveID, kC);
  EXPECT_EQ(found.writes[0].second.Path, "Users/bob");

  RecordingHome refusing;
  refusing.drives = {cDrive};
  refusing.refuse = base::fail("UNIQUE constraint failed");
  EXPECT_EQ(SetupHomePlace(refusing, {}, bob).error().text(),
            "failed to initialize place for user's home: UNIQUE constraint failed");
}

TEST(HomeFolder, FromTheEnvironmentInWindowsForm) {
  struct Case {
    const char *profile, *home, *want;
  } cases[] = {
      {"C:\\Users\\bob", "/root", "C:\\Users\\bob"},
      {nullptr, "/root", "C:\\root"},
      {nullptr, "/data/homes/amy", "D:\\homes\\amy"},
      {"", "/", "C:\\"},
      {nullptr, nullptr, ""},
  };
  auto fn = HomeFolderFromEnvironment({{'C', "/"}, {'D', "/data"}});
  const char* oldProfile = getenv("USERPROFILE");
  const char* oldHome = getenv("HOME");
  std::string savedProfile = oldProfile ? oldProfile : "", savedHome = oldHome ? oldHome : "";
  for (const auto& c : cases) {
    if (c.profile) setenv("USERPROFILE", c.profile, 1); else unsetenv("USERPROFILE");
    if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
    EXPECT_EQ(fn().value_or("?"), c.want) << (c.home ? c.home : "-");
  }
  if (oldProfile) setenv("USERPROFILE", savedProfile.c_str(), 1); else unsetenv("USERPROFILE");
  if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace localdrives
