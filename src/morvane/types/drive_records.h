// Wire records of the backend's VM drives: attachment, drives, keys,
// limits, imports and transfers. Optional fields as in vm_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace morvane::types {

using base::json::kOmitEmpty;

struct AttachDriveRequest {
  std::string Drive;
  bool Readonly = false;
};
ZR_JSON_FIELDS(AttachDriveRequest, ZR_FIELD(Drive, "drive"), ZR_FIELD(Readonly, "readonly"))

struct AttachedDriveInfo {
  std::string Drive;
  std::string Device;
  bool Readonly = false;
};
ZR_JSON_FIELDS(AttachedDriveInfo, ZR_FIELD(Drive, "drive"), ZR_FIELD(Device, "device"),
               ZR_FIELD(Readonly, "readonly"))

// Key and KeyAllowWrite give the new drive's first key.
struct DriveSpec {
  std::string Name;
  std::string RealmID;
  std::string PoolID;
  std::string Format;
  int64_t SizeBytes = 0;
  std::string Team;
  std::optional<std::string> Project;
  std::string Key;
  bool KeyAllowWrite = false;
};
ZR_JSON_FIELDS(DriveSpec, ZR_FIELD(Name, "name"), ZR_FIELD(RealmID, "realmID"), ZR_FIELD(PoolID, "poolID"),
               ZR_FIELD(Format, "format"), ZR_FIELD(SizeBytes, "sizeBytes"), ZR_FIELD(Team, "team", kOmitEmpty),
               ZR_FIELD(Project, "project", kOmitEmpty), ZR_FIELD(Key, "key"),
               ZR_FIELD(KeyAllowWrite, "keyAllowWrite"))

struct DriveChanges {
  std::optional<std::string> Name;
  std::optional<std::string> Project;
};
ZR_JSON_FIELDS(DriveChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(Project, "project", kOmitEmpty))

struct DriveInfo {
  std::string ID;
  std::string Name;
  std::string OwnerID;
  std::string Team;
  std::optional<std::string> Project;
  std::string RealmID;
  std::string PoolID;
  std::string Format;
  int64_t SizeBytes = 0;
  bool Readonly = false;
  std::string BackingID;  // the drive that backs this one
  bool Committed = false;
  int64_t Created = 0;
  int64_t Modified = 0;
};
ZR_JSON_FIELDS(DriveInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(OwnerID, "ownerID"),
               ZR_FIELD(Team, "team", kOmitEmpty), ZR_FIELD(Project, "project", kOmitEmpty),
               ZR_FIELD(RealmID, "realmID"), ZR_FIELD(PoolID, "poolID", kOmitEmpty), ZR_FIELD(Format, "format"),
               ZR_FIELD(SizeBytes, "sizeBytes"), ZR_FIELD(Readonly, "readonly"),
               ZR_FIELD(BackingID, "backingID", kOmitEmpty), ZR_FIELD(Committed, "committed"),
               ZR_FIELD(Created, "created"), ZR_FIELD(Modified, "modified"))

// An existing image in a pool of a realm that becomes a drive.
struct DriveImportRequest {
  std::string Name;
  std::string RealmID;
  std::string PoolID;
  std::string ImagePath;
  std::string Team;
  std::optional<std::string> Project;
};
ZR_JSON_FIELDS(DriveImportRequest, ZR_FIELD(Name, "name"), ZR_FIELD(RealmID, "realmID"), ZR_FIELD(PoolID, "poolID"),
               ZR_FIELD(ImagePath, "imagePath"), ZR_FIELD(Team, "team", kOmitEmpty),
               ZR_FIELD(Project, "project", kOmitEmpty))

struct DriveKeySpec {
  std::string OwnerType;
  std::string OwnerID;
  std::string Key;
  bool AllowWrite = false;
};
ZR_JSON_FIELDS(DriveKeySpec, ZR_FIELD(OwnerType, "ownerType"), ZR_FIELD(OwnerID, "ownerID"), ZR_FIELD(Key, "key"),
               ZR_FIELD(AllowWrite, "allowWrite"))

struct DriveKeyInfo {
  std::string ID;
  std::string DriveID;
  std::string OwnerType;
  std::string OwnerID;
  std::string Key;
  bool AllowWrite = false;
};
ZR_JSON_FIELDS(DriveKeyInfo, ZR_FIELD(ID, "id"), ZR_FIELD(DriveID, "driveID"), ZR_FIELD(OwnerType, "ownerType"),
               ZR_FIELD(OwnerID, "ownerID"), ZR_FIELD(Key, "key"), ZR_FIELD(AllowWrite, "allowWrite"))

struct DriveLimits {
  std::string RealmID;
  int64_t MaxDrives = 0;
  int64_t MaxSizeBytes = 0;
  int64_t UsedDrives = 0;
  int64_t UsedSizeBytes = 0;
};
ZR_JSON_FIELDS(DriveLimits, ZR_FIELD(RealmID, "realmID"), ZR_FIELD(MaxDrives, "maxDrives"),
               ZR_FIELD(MaxSizeBytes, "maxSizeBytes"), ZR_FIELD(UsedDrives, "usedDrives"),
               ZR_FIELD(UsedSizeBytes, "usedSizeBytes"))

// One move of a drive between pools.
struct DriveTransferInfo {
  std::string ID;
  std::string DriveID;
  std::string SrcPoolID;
  std::string DestPoolID;
  std::string Status;
  int64_t Progress = 0;
  std::string Message;
  int64_t Created = 0;
};
ZR_JSON_FIELDS(DriveTransferInfo, ZR_FIELD(ID, "id"), ZR_FIELD(DriveID, "driveID"), ZR_FIELD(SrcPoolID, "srcPoolID"),
               ZR_FIELD(DestPoolID, "destPoolID"), ZR_FIELD(Status, "status"), ZR_FIELD(Progress, "progress"),
               ZR_FIELD(Message, "message", kOmitEmpty), ZR_FIELD(Created, "created"))

}  // namespace morvane::types
