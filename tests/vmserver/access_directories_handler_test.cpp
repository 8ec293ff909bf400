/*
 * Checks that the access directories handler can be used in place of the two managers it was built
 * from. It is called through their interfaces, and its answers are set against what the managers
 * themselves return. The managers come from the default environment over an in-memory store, with
 * a temporary folder as drive C. A drive added through the handler must be found both ways, and
 * deleting it there must remove it from the manager too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "vmcontrol/handlers/access_directories.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/services.h"

namespace vmserver {
namespace {

// The handler answers the managers' own operations by handing them on: what
// goes in through it is what the managers themselves then give back.
TEST(AccessDirectoriesHandler, HandsTheManagersOperationsOn) {
  auto root = std::filesystem::path(::testing::TempDir()) / ("adh" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto n = std::to_string(::getpid());
  auto store = vmcontrol::storage::MakeStoreForZorurud("file:adhp" + n + "?mode=memory&cache=shared",
                                                       "file:adhm" + n + "?mode=memory&cache=shared", nullptr);
  ASSERT_TRUE(store) << store.error().text();
  agentcore::users::UserInfo owner;
  owner.ID = "owner-1";
  owner.AccountName = "owner";
  auto parts = DefaultServicesEnvironment({{'C', root.string()}})(*store, owner);
  vmcontrol::handlers::AccessDirectoriesHandler handler(parts.accessDirectories, parts.driveManager);
  vmcontrol::drives::drivemanager::DriveManager& drives = handler;
  vmcontrol::accessdirectories::AccessDirectoriesManager& directories = handler;

  auto drive = std::make_shared<vmcontrol::drives::Drive>();
  drive->ID = "d-1";
  drive->DriveType = "native";
  ASSERT_TRUE(drives.AddDrive(drive));
  auto cached = parts.driveManager->GetDriveByID("d-1");
  ASSERT_TRUE(cached) << cached.error().text();
  // Pointers are compared, so the manager has to keep the very object that was added and not an
  // equal copy.
  EXPECT_EQ(cached->get(), drive.get());
  auto through = drives.GetDriveByID("d-1");
  ASSERT_TRUE(through);
  EXPECT_EQ(through->get(), drive.get());
  EXPECT_EQ(drives.GetHomeDriveOperationsCompleteStatus(), parts.driveManager->GetHomeDriveOperationsCompleteStatus());

  auto parent = directories.GetParentAccessDirectory("d-1", "\\docs");
  ASSERT_TRUE(parent) << parent.error().text();
  // Having no parent is a success with an empty optional, not an error.
  EXPECT_FALSE(parent->has_value());
  auto missing = directories.DeleteAccessDirectory({});
  auto direct = parts.accessDirectories->DeleteAccessDirectory({});
  // Whether deleting with empty parameters succeeds is left open; the two routes only have to
  // agree, down to the error text.
  ASSERT_EQ(missing.has_value(), direct.has_value());
  if (!missing) {
    EXPECT_EQ(missing.error().text(), direct.error().text());
  }

  ASSERT_TRUE(drives.DeleteDrive("d-1"));
  EXPECT_FALSE(parts.driveManager->GetDriveByID("d-1"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vmserver
