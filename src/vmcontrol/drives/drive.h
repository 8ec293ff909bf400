// The record by which the agent knows a storage place: a local disk or
// folder (drive type "native") or a connected storage account.
//
// The agent store keeps every field but the cached file operator, which is
// neither stored, sent nor copied: a copy (or a drive read back from the
// store) makes its own operator on first use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentcore/files/fileops/fileoperator.h"
#include "base/json.h"
#include "base/json_record.h"
#include "platform/paths/host_path.h"
#include "vmcontrol/util/commandrunner/commandrunner.h"

namespace vmcontrol::drives {

// The drive's cached operator. Concurrent first users wait for one creation.
class OperatorSlot {
 public:
  OperatorSlot() = default;
  OperatorSlot(const OperatorSlot&) {}
  OperatorSlot& operator=(const OperatorSlot&) { return *this; }

 private:
  friend struct Drive;
  std::mutex mu;
  agentcore::files::fileops::FileOperatorPtr op;
};

// Reply of DriveUsage, in bytes.
struct DriveStats {
  uint64_t FreeStorage = 0;   // "freeStorage"
  uint64_t TotalStorage = 0;  // "totalStorage"
  uint64_t UsedStorage = 0;   // "usedStorage"
};
ZR_JSON_FIELDS(DriveStats, ZR_FIELD(FreeStorage, "freeStorage"), ZR_FIELD(TotalStorage, "totalStorage"),
               ZR_FIELD(UsedStorage, "usedStorage"))

// Reply of BenchmarkDrive, in MiB per second.
struct DriveBenchmarkResult {
  double ReadSpeedMBps = 0;   // "readSpeedMBps"
  double WriteSpeedMBps = 0;  // "writeSpeedMBps"
};
ZR_JSON_FIELDS(DriveBenchmarkResult, ZR_FIELD(ReadSpeedMBps, "readSpeedMBps"),
               ZR_FIELD(WriteSpeedMBps, "writeSpeedMBps"))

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
  OperatorSlot fileOperator;                       // not sent, not stored

  // JoinRelativePath of MountPath and relativePath: never above MountPath.
  std::string GetFullPath(const std::string& relativePath) const;
  // True exactly when DiskNum is 1.
  bool IsHomeDrive() const { return DiskNum == 1; }
  bool IsRaw() const { return Raw; }
  // The cached operator, else one made by registry (then cached). A failure
  // is logged with the drive's ID and returned as the registry gave it;
  // nothing is cached, so the next call tries again.
  base::Result<agentcore::files::fileops::FileOperatorPtr> GetFileOperator(
      agentcore::files::fileops::FileOperatorRegistry& registry);
  void SetFileOperator(agentcore::files::fileops::FileOperatorPtr op);
  // The space of the volume holding MountPath; all 0 when it is no volume.
  base::Result<DriveStats> DriveUsage(const platform::paths::HostPathMapper& mapper) const;
  // Writes then reads totalBytes (512 MiB; tests pass less) in 4 MiB blocks
  // through "disk_benchmark.tmp" at the root. Benchmarks of one drive are
  // serialised: they share that file.
  base::Result<DriveBenchmarkResult> BenchmarkDrive(const platform::paths::HostPathMapper& mapper,
                                                    uint64_t totalBytes = 536870912);
  // True when the disk probe script for DiskNum succeeds.
  bool IsAttached(util::commandrunner::IRunCommand& runner) const;
  bool IsAttached() const;

 private:
  std::shared_ptr<std::mutex> benchmarkMu = std::make_shared<std::mutex>();
};

// A new drive of driveType ("native" when empty) with the mount path of
// diskNum. Nothing is stored or mounted.
base::Result<std::shared_ptr<Drive>> CreateDrive(const std::string& id, const std::string& deviceName,
                                                 const std::string& name, const std::string& format, int64_t diskNum,
                                                 bool readOnly, bool initialized, const std::string& driveType,
                                                 base::json::Value metadata, std::map<std::string, std::string> mountOptions,
                                                 bool raw);
// "C:/" for disk 0, "D:/" for 1 ... "Z:/" for 23, "B:/" for -1, "A:/" for -2.
base::Result<std::string> getMountPath(int64_t diskNum);
// The disk probe script for diskNum, with CRLF line ends.
std::string IsAttachedScript(int64_t diskNum);
// "drive-dne": no drive has the ID asked for.
const base::Error& ErrDriveDNE();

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
