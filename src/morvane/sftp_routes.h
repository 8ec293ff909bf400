// External SFTP servers and batch jobs: their parameter records, the bodies
// built from them, and the route tables (shape in route_table.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "morvane/route_table.h"
#include "morvane/types/sftp_records.h"

namespace morvane {

struct SubmitBatchJobParams {
  std::string JobID;
  std::string Script;
  base::json::Value JobProperties;
  std::string User;
};
struct UpdateBatchJobParams {
  std::string JobID;
  base::json::Value JobProperties;
};
struct RequeueBatchJobParams {
  std::string JobID;
};
struct CompletedBatchJobParams {
  std::string JobID;
  int64_t ExitCode = 0;
};
struct CompletedBatchJobBulkParams {
  std::optional<std::vector<std::string>> JobIDs;
};
struct PreregisterBatchVMParams {
  std::string JobID;
  std::string HostID;
  std::string VMID;
};
struct StopBatchJobParams {
  std::string JobID;
  std::string HostID;
};

// Bodies built in place.
struct submitBatchJobBody {
  std::string Script;
  base::json::Value SlurmData;
  std::string User;
};
ZR_JSON_FIELDS(submitBatchJobBody, ZR_FIELD(Script, "script"), ZR_FIELD(SlurmData, "slurmData"),
               ZR_FIELD(User, "user"))
struct exitCodeBody {
  int64_t ExitCode = 0;
};
ZR_JSON_FIELDS(exitCodeBody, ZR_FIELD(ExitCode, "exitCode"))
struct jobIDsBody {
  std::optional<std::vector<std::string>> JobIDs;
};
ZR_JSON_FIELDS(jobIDsBody, ZR_FIELD(JobIDs, "jobIDs"))
struct preregisterBody {
  std::string HostID;
  std::string VMID;
};
ZR_JSON_FIELDS(preregisterBody, ZR_FIELD(HostID, "hostID"), ZR_FIELD(VMID, "vmID"))
struct hostIDBody {
  std::string HostID;
};
ZR_JSON_FIELDS(hostIDBody, ZR_FIELD(HostID, "hostID"))
// The global stop spells the key with a lower-case d.
struct globalHostIdBody {
  std::string HostID;
};
ZR_JSON_FIELDS(globalHostIdBody, ZR_FIELD(HostID, "hostId"))

using TextList = std::vector<std::string>;
using ExternalSFTPInfoList = std::vector<types::ExternalSFTPInfo>;

// The SFTP allow check succeeds on any 2xx and reads no body.
#define MORVANE_SFTP_ROUTES(X)                                                                                    \
  X(SFTPAllowed, clientOpts, json, "GET", "/sftp/external/can?hostname=%q&port=%q", void,                         \
    (std::string_view hostname, std::string_view port), (hostname, port), kNoBody)                               \
  X(ListExternalSFTPServers, implOpts, json, "GET", "/sftp/external", ExternalSFTPInfoList, (), (), kNoBody)      \
  X(CreateExternalSFTPServer, implOpts, json, "POST", "/sftp/external", types::ExternalSFTPInfo,                  \
    (const types::ExternalSFTPSpec& spec), (), spec)                                                              \
  X(UpdateExternalSFTPServer, implOpts, json, "PATCH", "/sftp/external/%s", types::ExternalSFTPInfo,              \
    (std::string_view id, const types::ExternalSFTPChanges& changes), (id), changes)                             \
  X(DeleteExternalSFTPServer, implOpts, json, "DELETE", "/sftp/external/%s", void, (std::string_view id), (id),   \
    kNoBody)

#define MORVANE_BATCH_ROUTES(X)                                                                                    \
  X(SubmitBatchJob, client, json, "POST", "/batch/%s", void, (const SubmitBatchJobParams& p), (p.JobID),         \
    (submitBatchJobBody{p.Script, p.JobProperties, p.User}), "failed to submit batch job")                        \
  X(UpdateBatchJob, client, json, "PUT", "/batch/%s", void, (const UpdateBatchJobParams& p), (p.JobID),          \
    p.JobProperties, "failed to update batch job")                                                                \
  X(RequeueBatchJob, client, json, "POST", "/batch/requeue/%s", void, (const RequeueBatchJobParams& p),          \
    (p.JobID), kNoBody, "failed to requeue batch job")                                                            \
  X(CompletedBatchJob, client, json, "POST", "/batch/%s/complete", void, (const CompletedBatchJobParams& p),     \
    (p.JobID), exitCodeBody{p.ExitCode}, "failed to finish batch job")                                            \
  X(CompletedBatchJobBulk, client, json, "POST", "/batch/complete", void,                                         \
    (const CompletedBatchJobBulkParams& p), (), jobIDsBody{p.JobIDs}, "failed to finish batch jobs")              \
  X(PreregisterBatchVM, client, json, "POST", "/batch/%s/preregister", void,                                      \
    (const PreregisterBatchVMParams& p), (p.JobID), (preregisterBody{p.HostID, p.VMID}),                          \
    "failed to preregister batch VM")                                                                             \
  X(StopBatchJob, client, json, "POST", "/batch/%s/stop", void, (const StopBatchJobParams& p), (p.JobID),        \
    hostIDBody{p.HostID}, "failed to stop batch job")                                                             \
  X(RemoveBatchVM, client, json, "DELETE", "/vm/external/%s", void, (std::string_view vmID), (vmID), kNoBody,    \
    "failed to remove batch VM")                                                                                  \
  X(GetSlurmPartitions, client, json, "GET", "/batch/global/partitions/access", TextList, (), (), kNoBody,        \
    "failed to get slurm partitions")                                                                             \
  X(ListBatchJobs, implOpts, json, "GET", "/batch", TextList, (), (), kNoBody, "failed to list batch jobs")       \
  X(GetBatchJob, implOpts, json, "GET", "/batch/global/jobs/%s%r", TextList,                                      \
    (std::string_view jobID, std::string_view format), (jobID, routes::queryIfSet('?', "format", format)), kNoBody,     \
    "failed to get batch job {}", jobID)                                                                          \
  X(StopGlobalBatchJob, implOpts, json, "POST", "/batch/global/jobs/%s/stop", void,                               \
    (std::string_view jobID, std::string_view hostID), (jobID), globalHostIdBody{std::string(hostID)},            \
    "failed to stop global batch job {}", jobID)                                                                  \
  X(BulkCancelBatchJobs, implOpts, json, "POST", "/batch/stop", void,                                             \
    (const std::optional<std::vector<std::string>>& jobIDs), (), jobIDsBody{jobIDs},                              \
    "failed to bulk cancel batch jobs")                                                                           \
  X(CancelBatchJob, implOpts, json, "DELETE", "/batch/global/jobs/%s", void, (std::string_view jobID), (jobID),  \
    kNoBody, "failed to cancel batch job {}", jobID)                                                              \
  X(RunRawSlurmCommand, implOpts, json, "POST", "/batch/global/raw", std::string,                                \
    (std::string_view command, const std::optional<std::vector<std::string>>& args), (),                         \
    (types::SlurmRawRequest{std::string(command), args}), "failed to run raw slurm command")                      \
  X(GetShareInfo, implOpts, json, "GET", "/batch/global/shareinfo", TextList, (), (), kNoBody,                    \
    "failed to get share info")                                                                                   \
  X(ListBatchNodes, implOpts, json, "GET", "/batch/global/nodes", TextList, (), (), kNoBody,                      \
    "failed to list batch nodes")                                                                                 \
  X(GetBatchNode, implOpts, json, "GET", "/batch/global/nodes/%s%r", TextList,                                    \
    (std::string_view node, std::string_view format), (node, routes::queryIfSet('?', "format", format)), kNoBody,       \
    "failed to get batch node {}", node)

}  // namespace morvane
