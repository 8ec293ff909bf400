// File operators of drives mounted from storage accounts. Read-only
// drives describe, list and copy into the vault; the read-write SFTP drive
// also receives vault files. Everything else answers "dest-read-only".
#pragma once

#include <memory>

#include "agentcore/files/fileops/fileoperator.h"
#include "fileops/transfers.h"
#include "users/accounts.h"

namespace fileops {

using agentcore::files::fileops::FileOperator;
using agentcore::files::fileops::FileOperatorPtr;

// Each takes the drive's account record and gives the operator, or none
// (with an error-level agent log line) when the record is missing or its
// client is not the drive type's kind.
FileOperatorPtr NewOneDriveOperator(const users::UserPtr& metadata, const RemoteTransfers& transfers);
FileOperatorPtr NewDropBoxOperator(const users::UserPtr& metadata, const RemoteTransfers& transfers);
FileOperatorPtr NewBoxOperator(const users::UserPtr& metadata, const RemoteTransfers& transfers);
FileOperatorPtr NewGoogleDriveOperator(const users::UserPtr& metadata, const RemoteTransfers& transfers);
FileOperatorPtr NewSFTPROFileOperator(const users::UserPtr& metadata, const RemoteTransfers& transfers);
FileOperatorPtr NewSFTPRWFileOperator(const users::UserPtr& metadata, const RemoteTransfers& transfers);

// Registers the six factories in the order "onedrive", "dropbox", "box",
// "googledrive", "sftpreadonly", "sftpreadwrite". A drive's metadata is the
// JSON form of its account; the record itself (with its client) is looked
// up in accounts by the metadata's "id".
void RegisterRemoteFileOperators(agentcore::files::fileops::FileOperatorRegistry& registry,
                                 std::shared_ptr<users::UserManagerInterface> accounts, RemoteTransfers transfers);

}  // namespace fileops
