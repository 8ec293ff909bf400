// Infrastructure administration: VM configurations, devices, ISO images,
// NFS drives, service VMs, licensing servers and the libvirt pools and
// hosts, Nutanix hardware profiles and images of a realm, with the calls
// that fit no family. None of them is in Client. The route table's shape is
// in route_table.h; some state-changing calls are GETs on the backend.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "morvane/route_table.h"
#include "morvane/types/infra_records.h"
#include "morvane/types/records.h"

namespace morvane {

// The body of CloneRealmImage.
struct cloneImageBody {
  // The new image's name only. The image to copy and its realm are given by the path of
  // CloneRealmImage, whose route entry builds this body from its newName argument; the std::string
  // makes the body own its text.
  std::string Name;
};
// Written without kOmitEmpty, so an empty name is still sent as "name": "" and it is left to the
// backend to accept or refuse it.
ZR_JSON_FIELDS(cloneImageBody, ZR_FIELD(Name, "name"))

using RealmVMControllers = std::map<std::string, types::RealmVMController>;
using LibvirtHostMap = std::map<std::string, types::LibvirtHostInfo>;

// List, Get, Create, Update and Delete of each family; a realm's families
// take the realm first.
#define MORVANE_INFRA_FAMILY_ROUTES(X)                                                                             \
  X(ListVMConfigs, implOpts, json, "GET", "/vm/configs?all=%t", std::vector<types::VMConfigInfo>, (bool all),      \
    (all), kNoBody)                                                                                                \
  X(GetVMConfig, implOpts, json, "GET", "/vm/configs/%s", types::VMConfigInfo, (std::string_view id), (id),        \
    kNoBody)                                                                                                       \
  X(CreateVMConfig, implOpts, json, "POST", "/vm/configs", types::VMConfigInfo, (const types::VMConfigSpec& spec), \
    (), spec)                                                                                                      \
  X(UpdateVMConfig, implOpts, json, "PATCH", "/vm/configs/%s", types::VMConfigInfo, (std::string_view id, const    \
    types::VMConfigChanges& changes), (id), changes)                                                               \
  X(DeleteVMConfig, implOpts, json, "DELETE", "/vm/configs/%s", void, (std::string_view id), (id), kNoBody)        \
  X(ListDevices, implOpts, json, "GET", "/vm/devices", std::vector<types::DeviceInfo>, (), (), kNoBody)            \
  X(GetDevice, implOpts, json, "GET", "/vm/devices/%s", types::DeviceInfo, (std::string_view id), (id), kNoBody)   \
  X(CreateDevice, implOpts, json, "POST", "/vm/devices", types::DeviceInfo, (const types::DeviceSpec& spec), (),   \
    spec)                                                                                                          \
  X(UpdateDevice, implOpts, json, "PATCH", "/vm/devices/%s", types::DeviceInfo, (std::string_view id, const        \
    types::DeviceChanges& changes), (id), changes)                                                                 \
  X(DeleteDevice, implOpts, json, "DELETE", "/vm/devices/%s", void, (std::string_view id), (id), kNoBody)          \
  X(ListISOs, implOpts, json, "GET", "/vm/isos", std::vector<types::ISOInfo>, (), (), kNoBody)                     \
  X(GetISO, implOpts, json, "GET", "/vm/isos/%s", types::ISOInfo, (std::string_view id), (id), kNoBody)            \
  X(CreateISO, implOpts, json, "POST", "/vm/isos", types::ISOInfo, (const types::ISOSpec& spec), (), spec)         \
  X(UpdateISO, implOpts, json, "PATCH", "/vm/isos/%s", types::ISOInfo, (std::string_view id, const                 \
    types::ISOChanges& changes), (id), changes)                                                                    \
  X(DeleteISO, implOpts, json, "DELETE", "/vm/isos/%s", void, (std::string_view id), (id), kNoBody)                \
  X(ListNFSDrives, implOpts, json, "GET", "/vm/nfs", std::vector<types::NFSDriveInfo>, (), (), kNoBody)            \
  X(GetNFSDrive, implOpts, json, "GET", "/vm/nfs/%s", types::NFSDriveInfo, (std::string_view id), (id), kNoBody)   \
  X(CreateNFSDrive, implOpts, json, "POST", "/vm/nfs", types::NFSDriveInfo, (const types::NFSDriveSpec& spec), (), \
    spec)                                                                                                          \
  X(UpdateNFSDrive, implOpts, json, "PATCH", "/vm/nfs/%s", types::NFSDriveInfo, (std::string_view id, const        \
    types::NFSDriveChanges& changes), (id), changes)                                                               \
  X(DeleteNFSDrive, implOpts, json, "DELETE", "/vm/nfs/%s", void, (std::string_view id), (id), kNoBody)            \
  X(ListServiceVMs, implOpts, json, "GET", "/vm/service", std::vector<types::ServiceVMInfo>, (), (), kNoBody)      \
  X(GetServiceVM, implOpts, json, "GET", "/vm/service/%s", types::ServiceVMInfo, (std::string_view id), (id),      \
    kNoBody)                                                                                                       \
  X(CreateServiceVM, implOpts, json, "POST", "/vm/service", types::ServiceVMInfo, (const types::ServiceVMSpec&     \
    spec), (), spec)                                                                                               \
  X(UpdateServiceVM, implOpts, json, "PATCH", "/vm/service/%s", types::ServiceVMInfo, (std::string_view id, const  \
    types::ServiceVMChanges& changes), (id), changes)                                                              \
  X(DeleteServiceVM, implOpts, json, "DELETE", "/vm/service/%s", void, (std::string_view id), (id), kNoBody)       \
  X(ListLicensingServers, implOpts, json, "GET", "/vm/licensing-servers", std::vector<types::LicensingServerInfo>, \
    (), (), kNoBody)                                                                                               \
  X(CreateLicensingServer, implOpts, json, "POST", "/vm/licensing-servers", types::LicensingServerInfo, (const     \
    types::LicensingServerSpec& spec), (), spec)                                                                   \
  X(DeleteLicensingServer, implOpts, json, "DELETE", "/vm/licensing-servers/%s", void, (std::string_view id),      \
    (id), kNoBody)                                                                                                 \
  X(ListLibvirtPools, implOpts, json, "GET", "/vm/realms/%s/libvirt/pools", std::vector<types::LibvirtPoolInfo>,   \
    (std::string_view realmID), (realmID), kNoBody)                                                                \
  X(GetLibvirtPool, implOpts, json, "GET", "/vm/realms/%s/libvirt/pools/%s", types::LibvirtPoolInfo,               \
    (std::string_view realmID, std::string_view id), (realmID, id), kNoBody)                                       \
  X(CreateLibvirtPool, implOpts, json, "POST", "/vm/realms/%s/libvirt/pools", types::LibvirtPoolInfo,              \
    (std::string_view realmID, const types::LibvirtPoolSpec& spec), (realmID), spec)                               \
  X(UpdateLibvirtPool, implOpts, json, "PUT", "/vm/realms/%s/libvirt/pools/%s", types::LibvirtPoolInfo,            \
    (std::string_view realmID, std::string_view id, const types::LibvirtPoolChanges& changes), (realmID, id),      \
    changes)                                                                                                       \
  X(DeleteLibvirtPool, implOpts, json, "DELETE", "/vm/realms/%s/libvirt/pools/%s", void, (std::string_view         \
    realmID, std::string_view id), (realmID, id), kNoBody)                                                         \
  X(ListLibvirtHosts, implOpts, json, "GET", "/vm/realms/%s/libvirt/hosts", std::vector<types::LibvirtHostInfo>,   \
    (std::string_view realmID), (realmID), kNoBody)                                                                \
  X(CreateLibvirtHost, implOpts, json, "POST", "/vm/realms/%s/libvirt/hosts", types::LibvirtHostInfo,              \
    (std::string_view realmID, const types::LibvirtHostSpec& spec), (realmID), spec)                               \
  X(UpdateLibvirtHost, implOpts, json, "PATCH", "/vm/realms/%s/libvirt/hosts/%s", types::LibvirtHostInfo,          \
    (std::string_view realmID, std::string_view id, const types::LibvirtHostChanges& changes), (realmID, id),      \
    changes)                                                                                                       \
  X(DeleteLibvirtHost, implOpts, json, "DELETE", "/vm/realms/%s/libvirt/hosts/%s", void, (std::string_view         \
    realmID, std::string_view id), (realmID, id), kNoBody)                                                         \
  X(ListNutanixHardwareProfiles, implOpts, json, "GET", "/vm/realms/%s/nutanix/hardware-profiles/list",            \
    std::vector<types::NutanixHardwareProfile>, (std::string_view realmID), (realmID), kNoBody)                    \
  X(CreateNutanixHardwareProfile, implOpts, json, "POST", "/vm/realms/%s/nutanix/hardware-profiles",               \
    types::NutanixHardwareProfile, (std::string_view realmID, const types::NutanixHardwareProfileSpec& spec),      \
    (realmID), spec)                                                                                               \
  X(UpdateNutanixHardwareProfile, implOpts, json, "PUT", "/vm/realms/%s/nutanix/hardware-profiles/%s",             \
    types::NutanixHardwareProfile, (std::string_view realmID, std::string_view id, const                           \
    types::NutanixHardwareProfileSpec& changes), (realmID, id), changes)                                           \
  X(DeleteNutanixHardwareProfile, implOpts, json, "DELETE", "/vm/realms/%s/nutanix/hardware-profiles/%s", void,    \
    (std::string_view realmID, std::string_view id), (realmID, id), kNoBody)                                       \
  X(ListRealmImages, implOpts, json, "GET", "/vm/realms/%s/images", std::vector<types::VMImageInfo>,               \
    (std::string_view realmID), (realmID), kNoBody)                                                                \
  X(CreateRealmImage, implOpts, json, "POST", "/vm/realms/%s/images", types::VMImageInfo, (std::string_view        \
    realmID, const types::VMImageSpec& spec), (realmID), spec)                                                     \
  X(UpdateRealmImage, implOpts, json, "PATCH", "/vm/realms/%s/images/%s", types::VMImageInfo, (std::string_view    \
    realmID, std::string_view id, const types::VMImageChanges& changes), (realmID, id), changes)                   \
  X(DeleteRealmImage, implOpts, json, "DELETE", "/vm/realms/%s/images/%s", void, (std::string_view realmID,        \
    std::string_view id), (realmID, id), kNoBody)

// Each entry gives name, options kind, reply form, verb, path, result, parameters, path arguments
// and body. Path arguments must match the placeholders in number and order; parentheses keep the
// commas of both lists inside one macro argument. Replies marked raw are taken as text into a
// std::string, not decoded as JSON. StopVMConfig always writes its flag, as in stop?forced=false,
// whereas ShutdownAllHostVMs uses %r to append either ?forced=true or nothing; %s would escape the
// "?". ServiceVMAction puts the caller's action in as the last path segment. Do not repeat or
// prefetch GETs with a void result as if they were reads.
#define MORVANE_INFRA_OTHER_ROUTES(X)                                                                              \
  X(StopVMConfig, implOpts, json, "POST", "/vm/configs/%s/stop?forced=%t", void, (std::string_view configID, bool  \
    forced), (configID, forced), kNoBody)                                                                          \
  X(RunVMConfig, implOpts, json, "POST", "/vm/configs/%s/run", types::VMInfo, (std::string_view configID),         \
    (configID), kNoBody)                                                                                           \
  X(CreateSlurmAccount, implOpts, json, "POST", "/vm/configs/%s/slurm_accounts", types::SlurmAccountInfo,          \
    (std::string_view configID, const types::SlurmAccountSpec& spec), (configID), spec)                            \
  X(UpdateSlurmAccount, implOpts, json, "PATCH", "/vm/configs/%s/slurm_accounts", types::SlurmAccountInfo,         \
    (std::string_view configID, const types::SlurmAccountSpec& spec), (configID), spec)                            \
  X(DeleteSlurmAccount, implOpts, json, "DELETE", "/vm/configs/%s/slurm_accounts", void, (std::string_view         \
    configID), (configID), kNoBody)                                                                                \
  X(ListVirtualAccounts, implOpts, json, "GET", "/vm/accounts", std::vector<types::VirtualAccountInfo>, (), (),    \
    kNoBody)                                                                                                       \
  X(GetVirtualAccount, implOpts, json, "GET", "/vm/accounts/%s", types::VirtualAccountInfo, (std::string_view id), \
    (id), kNoBody)                                                                                                 \
  X(UpdateVirtualAccount, implOpts, json, "PUT", "/vm/accounts", types::VirtualAccountInfo, (const                 \
    types::VirtualAccountUpdate& update), (), update)                                                              \
  X(ReapplyLicensingRules, implOpts, json, "GET", "/vm/licensing-servers/reapply", void, (), (), kNoBody)          \
  X(AttachISOToServiceVM, implOpts, json, "POST", "/vm/service/%s/isos/%s", types::ServiceVMInfo,                  \
    (std::string_view serviceID, std::string_view isoID), (serviceID, isoID), kNoBody)                             \
  X(ServiceVMAction, implOpts, json, "GET", "/vm/service/%s/%s", void, (std::string_view serviceID,                \
    std::string_view action), (serviceID, action), kNoBody)                                                        \
  X(DumpServiceVMXML, implOpts, raw, "GET", "/vm/machines/service/%s/dumpxml", std::string, (std::string_view      \
    serviceID), (serviceID), kNoBody)                                                                              \
  X(ListExternalVMs, implOpts, json, "GET", "/vm/external", std::vector<types::VMInfo>, (), (), kNoBody)           \
  X(ListHardwareProfiles, implOpts, json, "GET", "/vm/hardware-profiles", std::vector<types::HardwareProfile>, (), \
    (), kNoBody)                                                                                                   \
  X(ListCostFunctions, implOpts, json, "GET", "/vm/cost-functions", std::vector<types::CostFunction>, (), (),      \
    kNoBody)                                                                                                       \
  X(ListRealms, implOpts, json, "GET", "/vm/realms", std::vector<types::RealmInfo>, (), (), kNoBody)               \
  X(GetRealmConfigText, implOpts, raw, "GET", "/vm/realms/%s/config", std::string, (std::string_view realmID),     \
    (realmID), kNoBody)                                                                                            \
  X(GetRealmVMControllers, implOpts, json, "GET", "/vm/realms/%s/vm-controllers", RealmVMControllers,              \
    (std::string_view realmID), (realmID), kNoBody)                                                                \
  X(RefreshRealmPools, implOpts, json, "GET", "/vm/realms/%s/refresh", void, (std::string_view realmID),           \
    (realmID), kNoBody)                                                                                            \
  X(GetRealmStatus, implOpts, json, "GET", "/vm/realms/%s/status", LibvirtHostMap, (std::string_view realmID),     \
    (realmID), kNoBody)                                                                                            \
  X(FixLibvirtVMs, implOpts, json, "GET", "/vm/realms/%s/active-machines", void, (std::string_view realmID),       \
    (realmID), kNoBody)                                                                                            \
  X(FixLibvirtDrives, implOpts, json, "GET", "/vm/realms/%s/drive-fix", void, (std::string_view realmID),          \
    (realmID), kNoBody)                                                                                            \
  X(GetLibvirtNodes, implOpts, json, "GET", "/vm/realms/%s/libvirt/nodes", LibvirtHostMap, (std::string_view       \
    realmID), (realmID), kNoBody)                                                                                  \
  X(ShutdownAllHostVMs, implOpts, json, "GET", "/vm/realms/%s/libvirt/hosts/%s/shutdown-vms%r", void,              \
    (std::string_view realmID, std::string_view hostID, bool forced), (realmID, hostID, forced ? "?forced=true"    \
    : ""), kNoBody)                                                                                                \
  X(CloneRealmImage, implOpts, json, "POST", "/vm/realms/%s/images/%s/clone", types::VMImageInfo,                  \
    (std::string_view realmID, std::string_view imageID, std::string_view newName), (realmID, imageID),            \
    cloneImageBody{std::string(newName)})                                                                          \
  X(ListRawLibvirtImages, implOpts, json, "GET", "/vm/realms/%s/raw-images", std::vector<types::VMImageInfo>,      \
    (std::string_view realmID), (realmID), kNoBody)

}  // namespace morvane
