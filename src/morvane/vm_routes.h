// VM endpoints: registration, messages, logs, system information, object
// uploads, bricks, VMs, authorized users, usage, projects and the XML dump.
// The route table's shape is in route_table.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json_record.h"
#include "morvane/route_table.h"
#include "morvane/types/records.h"
#include "morvane/types/infra_records.h"
#include "morvane/types/vm_records.h"

namespace morvane {

// Where GetPreregParams and GetVMMessage put the reply: it receives the
// reply body of a 2xx reply. An empty destination drops the body.
using JsonDestination = std::function<base::Status(std::string_view body)>;
// Builds the destination that GetPreregParams and GetVMMessage expect from a plain variable, with
// T deduced from it: DecodeInto(info) parses the reply into info. The destination holds a
// reference, not a copy, so out must outlive the destination and every copy made of it; a
// destination stored past the scope of out would write to a dead object.
template <class T>
JsonDestination DecodeInto(T& out) {
  // Copies of the returned function share the one out, so a later call decodes into the same
  // object again. The status of decode_text is passed on unchanged, which is how a malformed body
  // reaches whoever invoked the destination.
  return [&out](std::string_view body) { return base::json::decode_text(body, out); };
}

// Names one object upload in the chunk and finish paths.
struct ObjectIdentifier {
  // Fills the first placeholder of the upload paths. InitObjectUpload puts the type alone in its
  // path and the rest in its JSON request, while the later steps of an upload add the hash behind
  // it.
  types::ObjectType Type;
  // Taken from the caller as it stands; nothing here computes it or compares it with the data. The
  // chunk and finish requests name their upload by path alone, so both must carry the same Type
  // and Hash to reach the same one.
  std::string Hash;
};

// Deriving from ObjectIdentifier lets the chunk row read Type and Hash directly, and lets the same
// object be handed to FinishObjectUpload after the last chunk: that call binds to the base part
// and ignores ChunkIndex and Data.
struct UploadObjectChunkOpts : ObjectIdentifier {
  // Goes out as the last path segment, so index 3 ends the path in /3. The raw body has no field
  // for the position, which makes this the one place where the request states it.
  uint64_t ChunkIndex = 0;
  base::Bytes Data;  // sent as the raw body
};

// One entry of a VM's log.
struct vmLogEntry {
  types::DateTime CreatedAt;
  std::string Data;
};
// These keys serve both directions: UploadVMLog sends one entry as its body and GetVMLogs decodes
// a list of them. Changing a key here therefore changes what is written and what is understood on
// reading. Note that CreatedAt travels as "ts".
ZR_JSON_FIELDS(vmLogEntry, ZR_FIELD(CreatedAt, "ts"), ZR_FIELD(Data, "data"))

// Bodies built in place.
struct deauthorizeUsersBody {
  // The optional keeps a missing list apart from an empty one. DeauthorizeUsers passes its
  // argument through untouched, so the caller decides between the two, and code that folds one
  // into the other would lose that difference.
  std::optional<std::vector<std::string>> Users;
};
ZR_JSON_FIELDS(deauthorizeUsersBody, ZR_FIELD(Users, "users"))
// The project key is always written; an empty ID as null.
struct vmProjectBody {
  // The turn from empty to null happens in the SetVMProject row, not in this type: projectID ""
  // becomes nullopt and is sent as {"project":null}, while "p1" is sent as {"project":"p1"}. Code
  // that fills this record itself has to make the same conversion, since an optional holding an
  // empty string is not nullopt.
  std::optional<std::string> Project;
};
ZR_JSON_FIELDS(vmProjectBody, ZR_FIELD(Project, "project"))

using WaitingList = std::map<std::string, std::vector<std::string>>;
using TeamUsage = std::map<std::string, types::ResourceUsage>;

// Each row ends with method, path, result, parameters, path arguments and body. Path arguments
// fill the placeholders from left to right, so their number and order must match the path. In
// GetVMNetUsageByTeams the optional user piece starts with & because ?all= already opened the
// query. ShutdownVM and ShutdownVirtualMachine send the same request; PowerOffVirtualMachine and
// DeleteVM use that method and path too and differ by their query flags. Keep // comments out of
// the rows: the backslash joins lines first, so one would swallow every row after it.
#define MORVANE_VM_ROUTES(X)                                                                                       \
  X(RegisterVM, client, json, "POST", "/vm/internal/register", types::VMRegistration,                             \
    (const types::VMRegistrationRequest& registration), (), registration)                                         \
  X(GetPreregParams, client, jsonInto, "GET", "/vm/machines/%s/params", void,                                      \
    (std::string_view vmID, const JsonDestination& dest), (vmID), dest)                                            \
  X(GetVMMessage, client, jsonInto, "GET", "/vm/internal/receive/%s", void,                                        \
    (std::string_view id, const JsonDestination& dest), (id), dest)                                                \
  X(UploadVMLog, client, json, "POST", "/vm/machines/log", void, (const vmLogEntry& entry), (), entry)            \
  X(SystemInfo, client, json, "POST", "/vm/machines/internal/system-info/%s", types::SystemInfo,                   \
    (std::string_view vmID, const types::SystemInfoRequest& req), (vmID), req)                                     \
  X(InitObjectUpload, client, json, "POST", "/vm/upload/%s", types::ObjectUploadInfo,                              \
    (const types::ObjectType& type, const types::InitObjectUploadRequest& req), (type), req)                      \
  X(GetObjectUploadInfo, client, json, "GET", "/vm/upload/%s/%s", types::ObjectUploadInfo,                         \
    (const types::ObjectType& type, std::string_view hash), (type, hash), kNoBody)                                \
  X(UploadObjectChunk, client, raw, "PUT", "/vm/upload/%s/%s/%d", void, (const UploadObjectChunkOpts& chunk),     \
    (chunk.Type, chunk.Hash, chunk.ChunkIndex), routes::raw(chunk.Data))                                          \
  X(FinishObjectUpload, client, raw, "POST", "/vm/upload/%s/%s", void, (const ObjectIdentifier& object),          \
    (object.Type, object.Hash), routes::RawBody{})                                                                 \
  X(ListBricks, implOpts, json, "GET", "/vm/bricks", std::vector<types::BrickInfo>, (), (), kNoBody)              \
  X(GetBrick, client, json, "GET", "/vm/bricks/%s", types::BrickInfo, (std::string_view brickID), (brickID),      \
    kNoBody)                                                                                                       \
  X(GetBrickWithSetup, implOpts, json, "GET", "/vm/bricks/%s?setup=true", types::BrickInfo,                       \
    (std::string_view brickID), (brickID), kNoBody)                                                                \
  X(CreateBrick, implOpts, json, "POST", "/vm/bricks", types::BrickInfo, (const types::BrickSpec& spec), (),      \
    spec)                                                                                                          \
  X(UpdateBrick, implOpts, json, "PATCH", "/vm/bricks/%s", types::BrickInfo,                                       \
    (std::string_view brickID, const types::BrickChanges& changes), (brickID), changes)                           \
  X(DeleteBrick, implOpts, json, "DELETE", "/vm/bricks/%s", void, (std::string_view brickID), (brickID), kNoBody) \
  X(SimulateBrickAllocation, implOpts, json, "GET", "/vm/realms/%s/libvirt/hosts/allocate/%s",                    \
    std::vector<types::LibvirtHostInfo>, (std::string_view realmID, std::string_view brickID), (realmID, brickID), \
    kNoBody)                                                                                                       \
  X(CreateVirtualMachine, client, jsonUntimed, "POST", "/vm/machines", types::VMInfo,                             \
    (const types::CreateVMRequest& req), (), req)                                                                  \
  X(ShutdownVM, client, json, "DELETE", "/vm/machines/%s", void, (std::string_view vmID), (vmID), kNoBody)       \
  X(ShutdownVirtualMachine, client, json, "DELETE", "/vm/machines/%s", void, (std::string_view vmID), (vmID),    \
    kNoBody)                                                                                                       \
  X(PowerOffVirtualMachine, client, json, "DELETE", "/vm/machines/%s?poweroff=true", void,                        \
    (std::string_view vmID), (vmID), kNoBody)                                                                      \
  X(GetVMInfo, client, json, "GET", "/vm/machines/%s", types::VMInfo, (std::string_view vmID), (vmID), kNoBody)  \
  X(VerifyVM, client, json, "GET", "/vm/machines/%s/verify", types::VMInfo, (std::string_view vmID), (vmID),     \
    kNoBody)                                                                                                       \
  X(ListVMs, implOpts, json, "GET", "/vm/machines?all=%t&active=%t", std::vector<types::VMInfo>,                  \
    (bool all, bool active), (all, active), kNoBody)                                                               \
  X(DeleteVM, implOpts, json, "DELETE", "/vm/machines/%s?poweroff=%t&force=%t", void,                             \
    (std::string_view vmID, bool powerOff, bool force), (vmID, powerOff, force), kNoBody)                          \
  X(GetWaitingList, implOpts, json, "GET", "/vm/waiting-list", WaitingList, (), (), kNoBody)                      \
  X(AddAuthorizedUser, client, json, "POST", "/vm/machines/%s/authorize-users", types::VMInfo,                    \
    (std::string_view vmID, const types::AddAuthorizedUsersRequest& req), (vmID), req)                            \
  X(DeauthorizeUsers, implOpts, json, "POST", "/vm/machines/%s/deauthorize-users", types::VMInfo,                 \
    (std::string_view vmID, const std::optional<std::vector<std::string>>& userIDs), (vmID),                       \
    deauthorizeUsersBody{userIDs})                                                                                 \
  X(GetVMNetUsageByTeams, implOpts, json, "GET", "/vm/usage/team?all=%t%r", TeamUsage,                            \
    (bool all, std::string_view userID), (all, routes::queryIfSet('&', "user", userID)), kNoBody)                 \
  X(GetVMLogs, implOpts, json, "GET", "/vm/machines/%s/log", std::vector<vmLogEntry>, (std::string_view vmID),    \
    (vmID), kNoBody)                                                                                               \
  X(SetVMProject, implOpts, json, "POST", "/vm/machines/%s/change-project", types::VMInfo,                        \
    (std::string_view vmID, std::string_view projectID), (vmID),                                                   \
    vmProjectBody{projectID.empty() ? std::nullopt : std::optional<std::string>(projectID)})                      \
  X(DumpVMXML, implOpts, raw, "GET", "/vm/machines/%s/dumpxml", std::string, (std::string_view vmID), (vmID),     \
    kNoBody)

}  // namespace morvane
