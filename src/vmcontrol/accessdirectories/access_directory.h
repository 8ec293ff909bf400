// A named folder on one of the agent's drives with its access-control list.
//
// A plain value; the agent store keeps it in access_directories, its ACL in
// acls and entries.
#pragma once

#include <chrono>
#include <string>

#include "agentcore/acls/acls.h"
#include "base/json_record.h"
#include "base/msgpack.h"

namespace vmcontrol::accessdirectories {

struct AccessDirectory {
  std::string ID;                                   // "id"
  std::string Name;                                 // "name"
  std::string DriveID;                              // "driveID"
  std::string Path;                                 // "path", relative to the drive's root
  std::string ACLID;                                // not on the wire; the ACL's ID in decimal, "" for none
  agentcore::acls::ACL ACL;                         // "acl"
  bool UserHome = false;                            // "userHome"
  std::chrono::system_clock::time_point CreatedAt;  // "createdAt"
  std::chrono::system_clock::time_point UpdatedAt;  // "updatedAt"
  std::string localPath;                            // neither stored nor sent
};

ZR_JSON_FIELDS(AccessDirectory, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(DriveID, "driveID"),
               ZR_FIELD(Path, "path"), ZR_FIELD(ACL, "acl"), ZR_FIELD(UserHome, "userHome"),
               ZR_FIELD(CreatedAt, "createdAt"), ZR_FIELD(UpdatedAt, "updatedAt"))

}  // namespace vmcontrol::accessdirectories
