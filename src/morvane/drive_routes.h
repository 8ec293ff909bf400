// VM drives and transfers: attachment, drives, keys, limits, projects,
// owner, commit, backing chain, migration, import and transfers. The route
// table's shape is in route_table.h.
#pragma once

#include <string>
#include <vector>

#include "base/json_record.h"
#include "morvane/route_table.h"
#include "morvane/types/drive_records.h"

namespace morvane {

// The project of a drive; an empty ID is sent as "".
struct projectBody {
  std::string Project;
};
ZR_JSON_FIELDS(projectBody, ZR_FIELD(Project, "project"))
struct newOwnerBody {
  std::string NewOwnerID;
};
ZR_JSON_FIELDS(newOwnerBody, ZR_FIELD(NewOwnerID, "newOwnerID"))
struct migrateDriveBody {
  std::string DestPool;
  std::string Message;
};
ZR_JSON_FIELDS(migrateDriveBody, ZR_FIELD(DestPool, "destPool"), ZR_FIELD(Message, "message", kOmitEmpty))

#define MORVANE_DRIVE_ROUTES(X)                                                                                   \
  X(AttachDrive, client, json, "POST", "/vm/machines/%s/drives", types::AttachedDriveInfo,                        \
    (std::string_view vmID, const types::AttachDriveRequest& req), (vmID), req)                                   \
  X(AttachDriveWithBusType, implOpts, json, "POST", "/vm/machines/%s/drives?busType=%q", types::AttachedDriveInfo, \
    (std::string_view vmID, std::string_view driveID, bool readonly, std::string_view busType), (vmID, busType),  \
    (types::AttachDriveRequest{std::string(driveID), readonly}))                                                   \
  X(DetachDrive, implOpts, json, "DELETE", "/vm/machines/%s/drives/%s", void,                                      \
    (std::string_view vmID, std::string_view driveID), (vmID, driveID), kNoBody)                                  \
  X(ListDrives, implOpts, json, "GET", "/vm/drives?all=%t", std::vector<types::DriveInfo>, (bool all), (all),     \
    kNoBody)                                                                                                       \
  X(GetDrive, implOpts, json, "GET", "/vm/drives/%s", types::DriveInfo, (std::string_view driveID), (driveID),    \
    kNoBody)                                                                                                       \
  X(CreateDrive, implOpts, json, "POST", "/vm/drives", types::DriveInfo, (const types::DriveSpec& spec), (),      \
    spec)                                                                                                          \
  X(UpdateDrive, implOpts, json, "PUT", "/vm/drives/%s", types::DriveInfo,                                         \
    (std::string_view driveID, const types::DriveChanges& changes), (driveID), changes)                           \
  X(DeleteDrive, implOpts, json, "DELETE", "/vm/drives/%s", void, (std::string_view driveID), (driveID), kNoBody) \
  X(ListDriveKeys, implOpts, json, "GET", "/vm/drives/%s/keys", std::vector<types::DriveKeyInfo>,                 \
    (std::string_view driveID), (driveID), kNoBody)                                                                \
  X(AddDriveKey, implOpts, json, "POST", "/vm/drives/%s/keys", types::DriveKeyInfo,                                \
    (std::string_view driveID, const types::DriveKeySpec& spec), (driveID), spec)                                 \
  X(GetMyDriveKey, implOpts, json, "GET", "/vm/drives/%s/key", types::DriveKeyInfo, (std::string_view driveID),   \
    (driveID), kNoBody)                                                                                            \
  X(DeleteDriveKey, implOpts, json, "DELETE", "/vm/drives/%s/keys/%s", void,                                       \
    (std::string_view driveID, std::string_view keyID), (driveID, keyID), kNoBody)                                \
  X(GetDriveLimits, implOpts, json, "GET", "/vm/drives/limits?realm=%q", types::DriveLimits,                       \
    (std::string_view realmID), (realmID), kNoBody)                                                                \
  X(GetAllDriveLimits, implOpts, json, "GET", "/vm/drives/limits/all-realms", std::vector<types::DriveLimits>,    \
    (), (), kNoBody)                                                                                               \
  X(HeightenDriveProject, implOpts, json, "POST", "/vm/drives/%s/heighten-project", types::DriveInfo,              \
    (std::string_view driveID, std::string_view projectID), (driveID), projectBody{std::string(projectID)})       \
  X(LessenDriveProject, implOpts, json, "POST", "/vm/drives/%s/lessen-project", types::DriveInfo,                  \
    (std::string_view driveID, std::string_view projectID), (driveID), projectBody{std::string(projectID)})       \
  X(SetDriveProject, implOpts, json, "POST", "/vm/drives/%s/set-project", types::DriveInfo,                        \
    (std::string_view driveID, std::string_view projectID), (driveID), projectBody{std::string(projectID)})       \
  X(ChangeDriveOwner, implOpts, json, "POST", "/vm/drives/%s/owner", types::DriveInfo,                             \
    (std::string_view driveID, std::string_view newOwnerID), (driveID), newOwnerBody{std::string(newOwnerID)})    \
  X(CommitDrive, implOpts, json, "POST", "/vm/drives/%s/commit", types::DriveInfo, (std::string_view driveID),    \
    (driveID), kNoBody)                                                                                            \
  X(GetDriveBackingChain, implOpts, json, "GET", "/vm/drives/%s/backing-chain", std::vector<types::DriveInfo>,    \
    (std::string_view driveID), (driveID), kNoBody)                                                                \
  X(MigrateDrive, implOpts, json, "PATCH", "/vm/drives/%s/transfer", types::DriveTransferInfo,                     \
    (std::string_view driveID, std::string_view destPoolID, std::string_view message), (driveID),                 \
    (migrateDriveBody{std::string(destPoolID), std::string(message)}))                                            \
  X(ImportDrive, implOpts, json, "POST", "/vm/drives/import", types::DriveInfo,                                    \
    (const types::DriveImportRequest& req), (), req)                                                               \
  X(ListTransfers, implOpts, json, "GET", "/vm/transfers", std::vector<types::DriveTransferInfo>, (), (),         \
    kNoBody)                                                                                                       \
  X(CancelTransfer, implOpts, json, "DELETE", "/vm/transfers/%s", void, (std::string_view transferID),           \
    (transferID), kNoBody)

}  // namespace morvane
