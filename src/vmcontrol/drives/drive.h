// The record by which the agent knows a storage place: a local disk or
// folder (drive type "native") or a connected storage account.
//
// A plain value; the agent store keeps every field in its drives table.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"
#include "base/json_record.h"

namespace vmcontrol::drives {

struct Drive {
  std::string ID;                                  // "id"
  int64_t DiskNum = 0;                             // "diskNum"; 1 marks the home drive
  std::string MountPath;                           // "mountPath"
  std::string Format;                              // "format"
  bool ReadOnly = false;                           // "readonly"
  std::string DriveSize;                           // "driveSize"
  std::string DeviceName;                          // "device"
  std::string Name;                                // "name"
  bool Initialized = false;                        // "initialized"
  std::string DriveType;                           // "type"
  base::json::Value Metadata;                      // "metadata"; null when absent
  std::map<std::string, std::string> MountOptions;  // "mountOptions"
  bool Raw = false;                                // "raw"

  // True exactly when DiskNum is 1.
  bool IsHomeDrive() const { return DiskNum == 1; }
  bool IsRaw() const { return Raw; }
};

ZR_JSON_FIELDS(Drive, ZR_FIELD(ID, "id"), ZR_FIELD(DiskNum, "diskNum", base::json::kOmitEmpty),
               ZR_FIELD(MountPath, "mountPath", base::json::kOmitEmpty),
               ZR_FIELD(Format, "format", base::json::kOmitEmpty),
               ZR_FIELD(ReadOnly, "readonly", base::json::kOmitEmpty),
               ZR_FIELD(DriveSize, "driveSize", base::json::kOmitEmpty),
               ZR_FIELD(DeviceName, "device", base::json::kOmitEmpty),
               ZR_FIELD(Name, "name", base::json::kOmitEmpty),
               ZR_FIELD(Initialized, "initialized", base::json::kOmitEmpty),
               ZR_FIELD(DriveType, "type", base::json::kOmitEmpty),
               ZR_FIELD(Metadata, "metadata", base::json::kOmitEmpty), ZR_FIELD(MountOptions, "mountOptions"),
               ZR_FIELD(Raw, "raw"))

}  // namespace vmcontrol::drives
