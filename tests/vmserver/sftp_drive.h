// The agent test program's SFTP drive: an SFTP server mounted as the drive
// of a read-write storage account, as the launcher does after its account
// routes, with the remote operators copying through the real transfers.
#pragma once

#include <string>

#include "base/error.h"
#include "vmserver/services.h"

namespace vmserver::testing {

// descriptionPath names a JSON file {"id", "host", "port", "user", "password", "root",
// "known_hosts"}; the drive gets that ID and the mount path "SFTP-<id>".
base::Status MountSFTPDrive(Services& services, const std::string& descriptionPath);

}  // namespace vmserver::testing
