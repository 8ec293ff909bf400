// The copies between a remote drive and the vault, as the remote
// operators reach them: a scan and upload into the vault for every remote
// drive, and a download from the vault for the read-write SFTP drive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentcore/files/fileops/fileoperator.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "users/accounts.h"

namespace fileops {

using agentcore::files::FileTransferStats;
using agentcore::files::TransferStats;
using agentcore::files::fileops::UploadTargets;

// Paths given here are the drive paths the operator received.
class RemoteUploader {
 public:
  virtual ~RemoteUploader() = default;
  virtual base::Result<UploadTargets> Scan(const base::Context& ctx, const std::vector<std::string>& paths) = 0;
  virtual base::Result<TransferStats> Upload(const base::Context& ctx, const std::string& path,
                                             const std::string& project, const std::string& parentFolderID,
                                             const std::string& backendSession,
                                             base::Channel<TransferStats>* progress) = 0;
};

class RemoteDownloader {
 public:
  virtual ~RemoteDownloader() = default;
  virtual base::Result<FileTransferStats> DownloadFile(const base::Context& ctx, const std::string& folderPath,
                                                       const std::string& name, const std::string& vaultFileID,
                                                       const std::string& backendSession, const base::Bytes& key,
                                                       bool overwrite) = 0;
};

// Builds an operator's transfer parts over the account's client. A part
// left empty answers "remote transfers are not available".
struct RemoteTransfers {
  std::function<std::unique_ptr<RemoteUploader>(std::shared_ptr<users::OAuthClient>)> newUploader;
  std::function<std::unique_ptr<RemoteDownloader>(std::shared_ptr<users::OAuthClient>)> newDownloader;
};

}  // namespace fileops
