#include "fileops/remote_operators.h"

#include "agentcore/files/fileops/errors.h"
#include "agentcore/logger/logger.h"
#include "fileops/remote_path.h"

namespace fileops {

namespace {

using agentcore::files::File;
using agentcore::files::FileMode;
using agentcore::files::fileops::ErrDestReadOnly;

base::Error transfersMissing() { return base::Error("remote transfers are not available"); }

class remoteROFileOperator : public FileOperator {
 public:
  remoteROFileOperator(std::shared_ptr<users::OAuthClient> client, std::unique_ptr<RemoteUploader> uploader)
      : client_(std::move(client)), uploader_(std::move(uploader)) {}

  std::string AddExecutableExtension(const base::Context&, const std::string&, bool) override { return ""; }
  base::Status ApplyPermission(const base::Context&, const std::string&, bool, const agentcore::acls::ACL&, bool,
                               bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Status ApplySystemPermissions(const base::Context&, const std::string&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Status Create(const base::Context&, const std::string&, const std::string&, const FileMode&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Result<File> CreateDirectory(const base::Context&, const std::string&, const std::string&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Status CreateSymlink(const base::Context&, const std::string&, const std::string&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Status Delete(const base::Context&, const std::string&, bool, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Result<FileTransferStats> DownloadFile(const base::Context&, const std::string&, const std::string&,
                                               const std::string&, const std::string&, const base::Bytes&, bool,
                                               bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Result<File> GetFile(const base::Context&, const std::string& path, bool) override {
    return client_->GetFileMetadata(cleanRemoteDrivePath(path));
  }
  base::Result<std::string> HideFile(const base::Context&, const std::string&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Result<std::vector<File>> ListDirectory(const base::Context&, const std::string& path, bool, bool) override {
    return client_->ListDirectory(cleanRemoteDrivePath(path));
  }
  base::Status Move(const base::Context&, const std::string&, const std::string&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Result<base::Bytes> Read(const base::Context&, const std::string&, uint64_t, uint64_t, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Status Rename(const base::Context&, const std::string&, const std::string&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Status ResetPermissions(const base::Context&, const std::string&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Result<UploadTargets> ScanUploadTargets(const base::Context& ctx, const std::vector<std::string>& paths, bool,
                                                bool) override {
    if (!uploader_) return base::fail(transfersMissing());
    return uploader_->Scan(ctx, paths);
  }
  base::Result<std::string> UnhideFile(const base::Context&, const std::string&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  // The name is not used: every vault entry is named after its remote entry.
  base::Result<TransferStats> Upload(const base::Context& ctx, const std::string& path, const std::string&,
                                     const std::string& project, const std::string& parentFolderID,
                                     const std::string& backendSession, base::Channel<TransferStats>* progress,
                                     bool) override {
    if (!uploader_) return base::fail(transfersMissing());
    return uploader_->Upload(ctx, path, project, parentFolderID, backendSession, progress);
  }
  base::Status Write(const base::Context&, const std::string&, const FileMode&, const base::Bytes&, bool) override {
    return base::fail(ErrDestReadOnly());
  }
  base::Status ChangePermissions(const std::string&, const std::string&, const std::string&, uint32_t,
                                 agentcore::files::InheritMode) {
    return base::fail(ErrDestReadOnly());
  }

 protected:
  std::shared_ptr<users::OAuthClient> client_;
  std::unique_ptr<RemoteUploader> uploader_;
};

class remoteRWFileOperator final : public remoteROFileOperator {
 public:
  remoteRWFileOperator(std::shared_ptr<users::OAuthClient> client, std::unique_ptr<RemoteUploader> uploader,
                       std::unique_ptr<RemoteDownloader> downloader)
      : remoteROFileOperator(std::move(client), std::move(uploader)), downloader_(std::move(downloader)) {}

  base::Result<FileTransferStats> DownloadFile(const base::Context& ctx, const std::string& folderPath,
                                               const std::string& name, const std::string& vaultFileID,
                                               const std::string& backendSession, const base::Bytes& key,
                                               bool overwrite, bool) override {
    if (!downloader_) return base::fail(transfersMissing());
    return downloader_->DownloadFile(ctx, folderPath, name, vaultFileID, backendSession, key, overwrite);
  }
  base::Status SetOwnerAndPerms(const std::string&, const std::string&, const std::string&, uint32_t,
                                agentcore::files::InheritMode) {
    return base::fail(ErrDestReadOnly());
  }

 private:
  std::unique_ptr<RemoteDownloader> downloader_;
};

std::shared_ptr<users::OAuthClient> clientOfKind(const users::UserPtr& metadata, std::string_view kind,
                                                 std::string_view logText) {
  if (!metadata || !metadata->Client || metadata->Client->Kind() != kind) {
    agentcore::logger::GetLogger().Error("{}", logText);
    return nullptr;
  }
  return metadata->Client;
}

std::unique_ptr<RemoteUploader> uploaderOver(const RemoteTransfers& t, const std::shared_ptr<users::OAuthClient>& c) {
  return t.newUploader ? t.newUploader(c) : nullptr;
}

FileOperatorPtr readOnly(const users::UserPtr& metadata, const RemoteTransfers& t, std::string_view kind,
                         std::string_view logText) {
  auto client = clientOfKind(metadata, kind, logText);
  if (!client) return nullptr;
  return std::make_shared<remoteROFileOperator>(client, uploaderOver(t, client));
}

}  // namespace

FileOperatorPtr NewOneDriveOperator(const users::UserPtr& m, const RemoteTransfers& t) {
  return readOnly(m, t, "OneDriveClient", "invalid metadata for onedrive fileops");
}
FileOperatorPtr NewDropBoxOperator(const users::UserPtr& m, const RemoteTransfers& t) {
  return readOnly(m, t, "DropboxClient", "invalid metadata for dropbox fileops");
}
FileOperatorPtr NewBoxOperator(const users::UserPtr& m, const RemoteTransfers& t) {
  return readOnly(m, t, "BoxClient", "invalid metadata for box fileops");
}
FileOperatorPtr NewGoogleDriveOperator(const users::UserPtr& m, const RemoteTransfers& t) {
  return readOnly(m, t, "GoogleClient", "invalid metadata for googledrive fileops");
}
FileOperatorPtr NewSFTPROFileOperator(const users::UserPtr& m, const RemoteTransfers& t) {
  return readOnly(m, t, "SFTPROClient", "invalid metadata for sftp fileops");
}
FileOperatorPtr NewSFTPRWFileOperator(const users::UserPtr& m, const RemoteTransfers& t) {
  auto client = clientOfKind(m, "SFTPRWClient", "invalid metadata for sftp fileops");
  if (!client) return nullptr;
  return std::make_shared<remoteRWFileOperator>(client, uploaderOver(t, client),
                                                t.newDownloader ? t.newDownloader(client) : nullptr);
}

void RegisterRemoteFileOperators(agentcore::files::fileops::FileOperatorRegistry& registry,
                                 std::shared_ptr<users::UserManagerInterface> accounts, RemoteTransfers transfers) {
  using Maker = FileOperatorPtr (*)(const users::UserPtr&, const RemoteTransfers&);
  const std::pair<const char*, Maker> rows[] = {
      {"onedrive", NewOneDriveOperator},         {"dropbox", NewDropBoxOperator},
      {"box", NewBoxOperator},                   {"googledrive", NewGoogleDriveOperator},
      {"sftpreadonly", NewSFTPROFileOperator},   {"sftpreadwrite", NewSFTPRWFileOperator},
  };
  auto shared = std::make_shared<RemoteTransfers>(std::move(transfers));
  for (const auto& [type, make] : rows)
    registry.RegisterFileOperator(type, [accounts, shared, make](const base::json::Value& metadata) {
      users::User record;
      users::UserPtr user;
      if (!metadata.is_null() && users::json_decode(metadata, record) && !record.ID.empty())
        if (auto found = accounts->GetUser(record.ID)) user = *found;
      return make(user, *shared);
    });
}

}  // namespace fileops
