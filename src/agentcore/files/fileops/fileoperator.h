// The file operator of a drive: every file action of the agent goes through
// one, and a registry maps each drive type to the factory of its operators.
//
// Every operation takes the request's context first and the elevated flag
// last: elevated acts with the agent's rights, otherwise with the session
// user's where the operator can tell users apart. Operators are shared by
// all request tasks of their drive and are safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentcore/acls/acls.h"
#include "agentcore/files/files.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace agentcore::files::fileops {

using files::File;
using files::FileMode;
using files::FileTransferStats;
using files::TotalTransferStats;
using files::TransferStats;

// What ScanUploadTargets finds below its paths.
struct UploadTargets {
  std::vector<std::string> FilePaths;
  std::vector<std::string> FolderPaths;
  TotalTransferStats Totals;
};

class FileOperator {
 public:
  virtual ~FileOperator() = default;

  virtual std::string AddExecutableExtension(const base::Context& ctx, const std::string& name, bool elevated) = 0;
  // The caller's acl is left as it is; the operator applies its own copy.
  virtual base::Status ApplyPermission(const base::Context& ctx, const std::string& path, bool readOnly,
                                       const acls::ACL& acl, bool driverFlag, bool elevated) = 0;
  virtual base::Status ApplySystemPermissions(const base::Context& ctx, const std::string& rootPath,
                                              bool elevated) = 0;
  virtual base::Status Create(const base::Context& ctx, const std::string& folderPath, const std::string& name,
                              const FileMode& mode, bool elevated) = 0;
  virtual base::Result<File> CreateDirectory(const base::Context& ctx, const std::string& parentPath,
                                             const std::string& name, bool elevated) = 0;
  virtual base::Status CreateSymlink(const base::Context& ctx, const std::string& targetPath,
                                     const std::string& linkPath, bool elevated) = 0;
  virtual base::Status Delete(const base::Context& ctx, const std::string& path, bool recurse, bool elevated) = 0;
  virtual base::Result<FileTransferStats> DownloadFile(const base::Context& ctx, const std::string& folderPath,
                                                       const std::string& name, const std::string& vaultFileID,
                                                       const std::string& backendSession, const base::Bytes& key,
                                                       bool overwrite, bool elevated) = 0;
  virtual base::Result<File> GetFile(const base::Context& ctx, const std::string& path, bool elevated) = 0;
  virtual base::Result<std::string> HideFile(const base::Context& ctx, const std::string& path, bool elevated) = 0;
  virtual base::Result<std::vector<File>> ListDirectory(const base::Context& ctx, const std::string& path,
                                                        bool showHidden, bool elevated) = 0;
  virtual base::Status Move(const base::Context& ctx, const std::string& sourcePath,
                            const std::string& destinationFolder, bool elevated) = 0;
  virtual base::Result<base::Bytes> Read(const base::Context& ctx, const std::string& path, uint64_t offset,
                                         uint64_t length, bool elevated) = 0;
  virtual base::Status Rename(const base::Context& ctx, const std::string& path, const std::string& newName,
                              bool elevated) = 0;
  virtual base::Status ResetPermissions(const base::Context& ctx, const std::string& path, bool elevated) = 0;
  virtual base::Result<UploadTargets> ScanUploadTargets(const base::Context& ctx, const std::vector<std::string>& paths,
                                                        bool includeHidden, bool elevated) = 0;
  virtual base::Result<std::string> UnhideFile(const base::Context& ctx, const std::string& path, bool elevated) = 0;
  virtual base::Result<TransferStats> Upload(const base::Context& ctx, const std::string& localPath,
                                             const std::string& name, const std::string& project,
                                             const std::string& parentFolderID, const std::string& backendSession,
                                             base::Channel<TransferStats>* progress, bool elevated) = 0;
  virtual base::Status Write(const base::Context& ctx, const std::string& path, const FileMode& mode,
                             const base::Bytes& data, bool elevated) = 0;
};

using FileOperatorPtr = std::shared_ptr<FileOperator>;
// Makes an operator from a drive's metadata; may give none when the
// metadata is not its kind of account.
using FileOperatorFactory = std::function<FileOperatorPtr(const base::json::Value& metadata)>;

// Drive type -> factory. Registration replaces; entries are never removed.
// Safe for concurrent use; factories run outside the lock.
class FileOperatorRegistry {
 public:
  FileOperatorRegistry() = default;
  explicit FileOperatorRegistry(std::map<std::string, FileOperatorFactory> factories);

  void RegisterFileOperator(const std::string& driveType, FileOperatorFactory factory);
  // The operator of driveType's factory; an unregistered type falls back to
  // "native". Never hands out an absent operator as a success.
  base::Result<FileOperatorPtr> CreateFileOperator(const std::string& driveType, const base::json::Value& metadata);

 private:
  std::shared_mutex mu_;
  std::map<std::string, FileOperatorFactory> fileOperatorFactories_;
};

}  // namespace agentcore::files::fileops
