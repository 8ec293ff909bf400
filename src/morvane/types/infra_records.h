// Wire records of the infrastructure administration: VM configurations and
// their Slurm accounts, virtual accounts, devices, ISO images, licensing
// servers, libvirt pools and hosts, NFS drives, service VMs, hardware
// profiles, cost functions, realms and realm images. A spec is the body of a
// create, a changes record the body of an update (only the fields present
// are sent), an info record what the backend reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace morvane::types {

using base::json::kOmitEmpty;

// The body of CreateVMConfig.
struct VMConfigSpec {
  std::string Name;
  std::string BrickID;
  std::string Team;
  std::optional<std::string> Project;
  std::string RealmID;
  bool AutoStart = false;
};
ZR_JSON_FIELDS(VMConfigSpec, ZR_FIELD(Name, "name"), ZR_FIELD(BrickID, "brickID"),
               ZR_FIELD(Team, "team", kOmitEmpty), ZR_FIELD(Project, "project", kOmitEmpty),
               ZR_FIELD(RealmID, "realmID"), ZR_FIELD(AutoStart, "autoStart"))

// The body of UpdateVMConfig.
struct VMConfigChanges {
  std::optional<std::string> Name;
  std::optional<bool> AutoStart;
  std::optional<std::string> Project;
};
ZR_JSON_FIELDS(VMConfigChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(AutoStart, "autoStart", kOmitEmpty),
               ZR_FIELD(Project, "project", kOmitEmpty))

// A Slurm account: the body and the result of CreateSlurmAccount and UpdateSlurmAccount.
struct SlurmAccountSpec {
  std::string Account;
  std::string Partition;
  int64_t MaxJobs = 0;
  int64_t MaxCPUs = 0;
};
ZR_JSON_FIELDS(SlurmAccountSpec, ZR_FIELD(Account, "account"), ZR_FIELD(Partition, "partition"),
               ZR_FIELD(MaxJobs, "maxJobs"), ZR_FIELD(MaxCPUs, "maxCPUs"))

using SlurmAccountInfo = SlurmAccountSpec;

// A VM configuration; Running and VMID tell whether a VM of it runs and which.
struct VMConfigInfo {
  std::string ID;
  std::string Name;
  std::string OwnerID;
  std::string BrickID;
  std::string Team;
  std::optional<std::string> Project;
  std::string RealmID;
  bool AutoStart = false;
  bool Running = false;
  std::string VMID;
  std::optional<SlurmAccountInfo> SlurmAccount;
  int64_t Created = 0;
  int64_t Modified = 0;
};
ZR_JSON_FIELDS(VMConfigInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(OwnerID, "ownerID"),
               ZR_FIELD(BrickID, "brickID"), ZR_FIELD(Team, "team", kOmitEmpty),
               ZR_FIELD(Project, "project", kOmitEmpty), ZR_FIELD(RealmID, "realmID"),
               ZR_FIELD(AutoStart, "autoStart"), ZR_FIELD(Running, "running"), ZR_FIELD(VMID, "vmID", kOmitEmpty),
               ZR_FIELD(SlurmAccount, "slurmAccount", kOmitEmpty), ZR_FIELD(Created, "created"),
               ZR_FIELD(Modified, "modified"))

// A user's virtual account: the result of the virtual-account operations and the body of UpdateVirtualAccount.
struct VirtualAccountInfo {
  std::string UserID;
  std::string Account;
  std::string Partition;
  int64_t MaxJobs = 0;
  int64_t MaxCPUs = 0;
};
ZR_JSON_FIELDS(VirtualAccountInfo, ZR_FIELD(UserID, "userID"), ZR_FIELD(Account, "account"),
               ZR_FIELD(Partition, "partition"), ZR_FIELD(MaxJobs, "maxJobs"), ZR_FIELD(MaxCPUs, "maxCPUs"))

using VirtualAccountUpdate = VirtualAccountInfo;

// The body of CreateDevice.
struct DeviceSpec {
  std::string Name;
  std::string Type;
  std::string RealmID;
  std::string HostID;
  std::string Address;
};
ZR_JSON_FIELDS(DeviceSpec, ZR_FIELD(Name, "name"), ZR_FIELD(Type, "type"), ZR_FIELD(RealmID, "realmID"),
               ZR_FIELD(HostID, "hostID"), ZR_FIELD(Address, "address"))

// The body of UpdateDevice.
struct DeviceChanges {
  std::optional<std::string> Name;
  std::optional<std::string> Address;
};
ZR_JSON_FIELDS(DeviceChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(Address, "address", kOmitEmpty))

// A device.
struct DeviceInfo {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string RealmID;
  std::string HostID;
  std::string Address;
};
ZR_JSON_FIELDS(DeviceInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Type, "type"),
               ZR_FIELD(RealmID, "realmID"), ZR_FIELD(HostID, "hostID"), ZR_FIELD(Address, "address"))

// The body of CreateISO.
struct ISOSpec {
  std::string Name;
  std::string RealmID;
  std::string PoolID;
  std::string Path;
};
ZR_JSON_FIELDS(ISOSpec, ZR_FIELD(Name, "name"), ZR_FIELD(RealmID, "realmID"), ZR_FIELD(PoolID, "poolID"),
               ZR_FIELD(Path, "path"))

// The body of UpdateISO.
struct ISOChanges {
  std::optional<std::string> Name;
  std::optional<std::string> Path;
};
ZR_JSON_FIELDS(ISOChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(Path, "path", kOmitEmpty))

// An ISO image.
struct ISOInfo {
  std::string ID;
  std::string Name;
  std::string RealmID;
  std::string PoolID;
  std::string Path;
  int64_t Created = 0;
};
ZR_JSON_FIELDS(ISOInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(RealmID, "realmID"),
               ZR_FIELD(PoolID, "poolID"), ZR_FIELD(Path, "path"), ZR_FIELD(Created, "created"))

// The body of CreateLicensingServer.
struct LicensingServerSpec {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Type;
  std::string RealmID;
};
ZR_JSON_FIELDS(LicensingServerSpec, ZR_FIELD(Name, "name"), ZR_FIELD(Host, "host"), ZR_FIELD(Port, "port"),
               ZR_FIELD(Type, "type"), ZR_FIELD(RealmID, "realmID"))

// A licensing-server record.
struct LicensingServerInfo {
  std::string ID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Type;
  std::string RealmID;
};
ZR_JSON_FIELDS(LicensingServerInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Host, "host"),
               ZR_FIELD(Port, "port"), ZR_FIELD(Type, "type"), ZR_FIELD(RealmID, "realmID"))

// The body of CreateLibvirtPool (the realm is in the path).
struct LibvirtPoolSpec {
  std::string Name;
  std::string HostID;
  std::string Path;
};
ZR_JSON_FIELDS(LibvirtPoolSpec, ZR_FIELD(Name, "name"), ZR_FIELD(HostID, "hostID"), ZR_FIELD(Path, "path"))

// The body of UpdateLibvirtPool.
struct LibvirtPoolChanges {
  std::optional<std::string> Name;
  std::optional<std::string> Path;
};
ZR_JSON_FIELDS(LibvirtPoolChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(Path, "path", kOmitEmpty))

// A storage pool with its capacity and the part used.
struct LibvirtPoolInfo {
  std::string ID;
  std::string Name;
  std::string RealmID;
  std::string HostID;
  std::string Path;
  int64_t Capacity = 0;
  int64_t Used = 0;
};
ZR_JSON_FIELDS(LibvirtPoolInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(RealmID, "realmID"),
               ZR_FIELD(HostID, "hostID"), ZR_FIELD(Path, "path"), ZR_FIELD(Capacity, "capacity"),
               ZR_FIELD(Used, "used"))

// The body of CreateLibvirtHost (the realm is in the path).
struct LibvirtHostSpec {
  std::string Name;
  std::string Address;
};
ZR_JSON_FIELDS(LibvirtHostSpec, ZR_FIELD(Name, "name"), ZR_FIELD(Address, "address"))

// The body of UpdateLibvirtHost.
struct LibvirtHostChanges {
  std::optional<std::string> Name;
  std::optional<std::string> Address;
};
ZR_JSON_FIELDS(LibvirtHostChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(Address, "address", kOmitEmpty))

// A hypervisor host.
struct LibvirtHostInfo {
  std::string ID;
  std::string RealmID;
  std::string Name;
  std::string Address;
  bool Active = false;
  int64_t VCPUs = 0;
  int64_t MemBytes = 0;
};
ZR_JSON_FIELDS(LibvirtHostInfo, ZR_FIELD(ID, "id"), ZR_FIELD(RealmID, "realmID"), ZR_FIELD(Name, "name"),
               ZR_FIELD(Address, "address"), ZR_FIELD(Active, "active"), ZR_FIELD(VCPUs, "vcpus"),
               ZR_FIELD(MemBytes, "memBytes"))

// The body of CreateNFSDrive.
struct NFSDriveSpec {
  std::string Name;
  std::string Host;
  std::string Path;
  std::string RealmID;
  std::string Options;
};
ZR_JSON_FIELDS(NFSDriveSpec, ZR_FIELD(Name, "name"), ZR_FIELD(Host, "host"), ZR_FIELD(Path, "path"),
               ZR_FIELD(RealmID, "realmID"), ZR_FIELD(Options, "options", kOmitEmpty))

// The body of UpdateNFSDrive.
struct NFSDriveChanges {
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  std::optional<std::string> Path;
  std::optional<std::string> Options;
};
ZR_JSON_FIELDS(NFSDriveChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(Host, "host", kOmitEmpty),
               ZR_FIELD(Path, "path", kOmitEmpty), ZR_FIELD(Options, "options", kOmitEmpty))

// An NFS drive.
struct NFSDriveInfo {
  std::string ID;
  std::string Name;
  std::string Host;
  std::string Path;
  std::string RealmID;
  std::string Options;
};
ZR_JSON_FIELDS(NFSDriveInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Host, "host"),
               ZR_FIELD(Path, "path"), ZR_FIELD(RealmID, "realmID"), ZR_FIELD(Options, "options", kOmitEmpty))

// The body of CreateServiceVM.
struct ServiceVMSpec {
  std::string Name;
  std::string RealmID;
  std::string BrickID;
  std::string HostID;
};
ZR_JSON_FIELDS(ServiceVMSpec, ZR_FIELD(Name, "name"), ZR_FIELD(RealmID, "realmID"), ZR_FIELD(BrickID, "brickID"),
               ZR_FIELD(HostID, "hostID"))

// The body of UpdateServiceVM.
struct ServiceVMChanges {
  std::optional<std::string> Name;
  std::optional<std::string> HostID;
};
ZR_JSON_FIELDS(ServiceVMChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(HostID, "hostID", kOmitEmpty))

// A service VM.
struct ServiceVMInfo {
  std::string ID;
  std::string Name;
  std::string RealmID;
  std::string BrickID;
  std::string HostID;
  bool Active = false;
  std::string IP;
};
ZR_JSON_FIELDS(ServiceVMInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(RealmID, "realmID"),
               ZR_FIELD(BrickID, "brickID"), ZR_FIELD(HostID, "hostID"), ZR_FIELD(Active, "active"),
               ZR_FIELD(IP, "ip", kOmitEmpty))

// An element of ListHardwareProfiles.
struct HardwareProfile {
  std::string ID;
  std::string Name;
  int64_t VCPUs = 0;
  int64_t MemoryBytes = 0;
};
ZR_JSON_FIELDS(HardwareProfile, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(VCPUs, "vcpus"),
               ZR_FIELD(MemoryBytes, "memoryBytes"))

// The body of both the create and the update of a Nutanix hardware profile.
struct NutanixHardwareProfileSpec {
  std::string Name;
  int64_t VCPUs = 0;
  int64_t MemoryBytes = 0;
};
ZR_JSON_FIELDS(NutanixHardwareProfileSpec, ZR_FIELD(Name, "name"), ZR_FIELD(VCPUs, "vcpus"),
               ZR_FIELD(MemoryBytes, "memoryBytes"))

// A Nutanix hardware profile.
struct NutanixHardwareProfile {
  std::string ID;
  std::string RealmID;
  std::string Name;
  int64_t VCPUs = 0;
  int64_t MemoryBytes = 0;
};
ZR_JSON_FIELDS(NutanixHardwareProfile, ZR_FIELD(ID, "id"), ZR_FIELD(RealmID, "realmID"), ZR_FIELD(Name, "name"),
               ZR_FIELD(VCPUs, "vcpus"), ZR_FIELD(MemoryBytes, "memoryBytes"))

// An element of ListCostFunctions.
struct CostFunction {
  std::string ID;
  std::string Name;
  std::string Description;
  double CostPerHour = 0;
};
ZR_JSON_FIELDS(CostFunction, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Description, "description"),
               ZR_FIELD(CostPerHour, "costPerHour"))

// An element of ListRealms.
struct RealmInfo {
  std::string ID;
  std::string Name;
  std::string Type;
  bool Active = false;
};
ZR_JSON_FIELDS(RealmInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Type, "type"),
               ZR_FIELD(Active, "active"))

// A value of the map of a realm's VM controllers.
struct RealmVMController {
  std::string ID;
  std::string RealmID;
  std::string Host;
  int64_t Port = 0;
  bool Active = false;
};
ZR_JSON_FIELDS(RealmVMController, ZR_FIELD(ID, "id"), ZR_FIELD(RealmID, "realmID"), ZR_FIELD(Host, "host"),
               ZR_FIELD(Port, "port"), ZR_FIELD(Active, "active"))

// The body of CreateRealmImage (the realm is in the path).
struct VMImageSpec {
  std::string Name;
  std::string PoolID;
  std::string Format;
  int64_t Bytes = 0;
};
ZR_JSON_FIELDS(VMImageSpec, ZR_FIELD(Name, "name"), ZR_FIELD(PoolID, "poolID"), ZR_FIELD(Format, "format"),
               ZR_FIELD(Bytes, "bytes"))

// The body of UpdateRealmImage.
struct VMImageChanges {
  std::optional<std::string> Name;
};
ZR_JSON_FIELDS(VMImageChanges, ZR_FIELD(Name, "name", kOmitEmpty))

// A realm image.
struct VMImageInfo {
  std::string ID;
  std::string Name;
  std::string RealmID;
  std::string PoolID;
  std::string Format;
  int64_t Bytes = 0;
};
ZR_JSON_FIELDS(VMImageInfo, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(RealmID, "realmID"),
               ZR_FIELD(PoolID, "poolID"), ZR_FIELD(Format, "format"), ZR_FIELD(Bytes, "bytes"))

}  // namespace morvane::types
