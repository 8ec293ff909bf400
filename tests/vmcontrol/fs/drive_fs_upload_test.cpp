// One upload end to end: the file service over the native operator into the
// fake backend's vault, with the progress the client sees on the stream.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/drives/drivemanager/fakes.h"
#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/drives/vault_env.h"
#include "vmcontrol/files/fileops/native.h"
#include "vmcontrol/fs/drive_fs_service.h"
#include "vmcontrol/storage/manager_stores.h"
#include "vmcontrol/storage/store_fixture.h"

namespace vmcontrol::fs {
namespace {

namespace stdfs = std::filesystem;

// The upload reads real files from a temporary folder and uses a store of its own; VaultEnv
// supplies the vault, the request context and the connection whose chunks are checked afterwards.
class DriveFsUpload : public vmcontrol::testing::VaultEnv {
 protected:
  void SetUp() override {
    VaultEnv::SetUp();
    auto s = storage::MakeStoreForZorurud(storage::testing::persistName(number), storage::testing::mainName(number),
                                          nullptr);
    ASSERT_TRUE(s);
    store = *s;
    files::fileops::NativeDeps deps;
    deps.mapper = platform::paths::HostPathMapper({{'D', root.path()}});
    auto registry = std::make_shared<agentcore::files::fileops::FileOperatorRegistry>();
    // The factory captures deps by value, because the registry keeps it after SetUp has returned
    // and the local is gone.
    registry->RegisterFileOperator(
        "native", [deps](const base::json::Value&) { return files::fileops::NewNativeFileOperator(deps); });
    dm = drives::drivemanager::NewDriveManager(storage::StoreDrives(store),
                                               std::make_shared<vmcontrol::testing::FakeMountManager>(),
                                               storage::StoreGroups(store), {}, {registry, deps.mapper, nullptr, 0});
    auto d = std::make_shared<drives::Drive>();
    d->ID = "d";
    d->MountPath = "D:\\";
    d->DeviceName = "D:";
    // Must be the name the operator was registered under above.
    d->DriveType = "native";
    ASSERT_TRUE(dm->AddDrive(d));
    service = NewFileSystem(dm, nullptr, nullptr, nullptr, nullptr, {});
  }

  std::string number = storage::testing::freshNumber();
  // Declared before the store, manager and service, so it is destroyed after them and the folder
  // outlasts what works on it.
  vmcontrol::testing::TempDir root;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<drives::drivemanager::DriveManager> dm;
  std::shared_ptr<FileSystem> service;
};

TEST_F(DriveFsUpload, TwoFoldersIntoTheVault) {
  stdfs::create_directories(root.path() + "/docs/inner");
  stdfs::create_directories(root.path() + "/pics");
  stdfs::create_directories(root.path() + "/.morvane");
  std::ofstream(root.path() + "/docs/a.txt") << "alpha";
  std::ofstream(root.path() + "/docs/inner/b.txt") << "bravo!";
  std::ofstream(root.path() + "/pics/c.bin") << "cc";
  // The pattern "*" covers this folder too, yet it must show up neither in the vault nor in the
  // totals.
  std::ofstream(root.path() + "/.morvane/drive.db") << "private";

  // The first path is stored as "Documents" while the matches of the pattern keep their own names,
  // so docs arrives twice without a clash.
  auto st = service->Upload(vaultCtx(), {"d", {"/docs", "*"}, {"Documents", "", "", ""}, "", "sess", rootDir_}, true);
  ASSERT_TRUE(st) << st.error().text();

  auto top = entries(rootDir_);
  EXPECT_TRUE(top.contains("Documents"));
  EXPECT_TRUE(top.contains("docs"));
  EXPECT_TRUE(top.contains("pics"));
  EXPECT_FALSE(top.contains(".morvane"));

  // "stats" first with the totals of every kept path, the request stream's
  // "overall" counts rising, and per-file streams of their own.
  bool sawStats = false;
  int64_t lastFiles = 0, lastBytes = 0;
  for (const auto& c : conn_->chunks) {
    if (c.Status != agentcore::connection::chunkData || !c.Content) continue;
    // Several message types share the stream: each is decoded once to learn its Type, and an
    // "overall" one again below as TransferStats.
    agentcore::files::TotalTransferStats m;
    ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(*c.Content, m));
    if (m.Type == "stats") {
      EXPECT_FALSE(sawStats);
      sawStats = true;
      EXPECT_EQ(m.TotalFiles, 5);  // docs twice (by name and by the pattern), pics once
      // "alpha" is 5 bytes and "bravo!" 6, so docs holds 11, counted twice; "cc" adds 2, which
      // makes 24.
      EXPECT_EQ(m.TotalBytes, 2 * 11 + 2);
    } else if (m.Type == "overall") {
      agentcore::files::TransferStats t;
      ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(*c.Content, t));
      EXPECT_TRUE(sawStats);
      // Equal counts are fine, since bytes can move without a file being finished; a count that
      // falls is not.
      EXPECT_GE(t.TransferredFiles, lastFiles);
      EXPECT_GE(t.TransferredBytes, lastBytes);
      lastFiles = t.TransferredFiles;
      lastBytes = t.TransferredBytes;
    }
  }
  // The counters start at 0, so this also fails when no "overall" message came at all.
  EXPECT_EQ(lastFiles, 5);
  EXPECT_EQ(lastBytes, 24);
}

}  // namespace
}  // namespace vmcontrol::fs
