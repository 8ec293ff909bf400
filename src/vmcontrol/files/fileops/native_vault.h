// The vault copies of the native operator: local trees into the vault and
// vault files onto a drive. Every local file action goes through the file
// system the request was given (the agent's own, confined to the drive, or
// the user's), so an upload reads only what that file system may read and
// a download writes only where it may write.
#pragma once

#include <string>
#include <vector>

#include "agentcore/files/fileops/fileoperator.h"
#include "agentcore/files/fileops/vault_entry.h"
#include "base/channel.h"
#include "base/context.h"
#include "vmcontrol/files/fileops/filesystem.h"

namespace vmcontrol::files::fileops {

// Neither walk enters keepOut's folders or follows a link into them: such
// entries are skipped with a warning and not counted.
base::Result<agentcore::files::fileops::TransferStats> UploadTree(
    const base::Context& ctx, fileSystem& fs, const ProtectedFolders& keepOut, const std::string& localPath,
    const std::string& name, const std::string& project, const std::string& parentFolderID,
    const std::string& backendSession, base::Channel<agentcore::files::fileops::TransferStats>* progress);

agentcore::files::fileops::UploadTargets ScanTrees(fileSystem& fs, const ProtectedFolders& keepOut,
                                                   const std::vector<std::string>& paths, bool includeHidden);

// The file is written to "<target>.part" and renamed onto the target once
// it is whole.
base::Result<agentcore::files::fileops::FileTransferStats> DownloadToDrive(
    const base::Context& ctx, fileSystem& fs, const std::string& folderPath, const std::string& name,
    const std::string& vaultFileID, const std::string& backendSession, const base::Bytes& key, bool overwrite);

}  // namespace vmcontrol::files::fileops
