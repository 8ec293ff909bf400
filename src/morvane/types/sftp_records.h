// Wire records of the external SFTP server list and of the batch jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"

namespace morvane::types {

using base::json::kOmitEmpty;

// The teams, users and projects allowed to reach a server; an unset list
// is written as null.
struct ExternalSFTPAllowList {
  std::optional<std::vector<std::string>> TeamIDs;
  std::optional<std::vector<std::string>> UserIDs;
  std::optional<std::vector<std::string>> ProjectIDs;
};
ZR_JSON_FIELDS(ExternalSFTPAllowList, ZR_FIELD(TeamIDs, "teamIDs"), ZR_FIELD(UserIDs, "userIDs"),
               ZR_FIELD(ProjectIDs, "projectIDs"))

// An SFTP server as the client describes it.
struct ExternalSFTPSpec {
  std::string Name;
  std::string Hostname;
  int64_t Port = 0;
  ExternalSFTPAllowList AllowedList;
  int64_t Expiration = 0;
};
ZR_JSON_FIELDS(ExternalSFTPSpec, ZR_FIELD(Name, "name"), ZR_FIELD(Hostname, "hostname"), ZR_FIELD(Port, "port"),
               ZR_FIELD(AllowedList, "allowedList"), ZR_FIELD(Expiration, "expiration"))

// An SFTP server as the backend stores it: the server description's keys, then its own.
struct ExternalSFTPInfo {
  std::string Name;
  std::string Hostname;
  int64_t Port = 0;
  ExternalSFTPAllowList AllowedList;
  int64_t Expiration = 0;
  std::string ID;
  int64_t Created = 0;
  int64_t Updated = 0;
};
ZR_JSON_FIELDS(ExternalSFTPInfo, ZR_FIELD(Name, "name"), ZR_FIELD(Hostname, "hostname"), ZR_FIELD(Port, "port"),
               ZR_FIELD(AllowedList, "allowedList"), ZR_FIELD(Expiration, "expiration"), ZR_FIELD(ID, "id"),
               ZR_FIELD(Created, "created"), ZR_FIELD(Updated, "updated"))

// A partial update: only the fields given are sent.
struct ExternalSFTPChanges {
  std::optional<std::string> Name;
  std::optional<std::string> Hostname;
  std::optional<int64_t> Port;
  std::optional<ExternalSFTPAllowList> AllowedList;
  std::optional<int64_t> Expiration;
};
ZR_JSON_FIELDS(ExternalSFTPChanges, ZR_FIELD(Name, "name", kOmitEmpty), ZR_FIELD(Hostname, "hostname", kOmitEmpty),
               ZR_FIELD(Port, "port", kOmitEmpty), ZR_FIELD(AllowedList, "allowedList", kOmitEmpty),
               ZR_FIELD(Expiration, "expiration", kOmitEmpty))

// The body of a raw Slurm command.
struct SlurmRawRequest {
  std::string Command;
  std::optional<std::vector<std::string>> Args;
};
ZR_JSON_FIELDS(SlurmRawRequest, ZR_FIELD(Command, "command"), ZR_FIELD(Args, "args"))

}  // namespace morvane::types
