// Copies of a storage account's trees into the vault: the scan that counts
// what a copy moves, and the upload that makes a vault directory for every
// remote directory and uploads every remote file under a fresh key wrapped
// for the requesting user, four files at once.
//
// The vault is reached through the backend client of the request context;
// per-file progress goes out on a stream of the file's own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentcore/files/files.h"
#include "fileops/file_tag.h"
#include "fileops/progress_throttle.h"
#include "fileops/transfers.h"
#include "users/accounts.h"

namespace fileops {

using agentcore::files::CurrentFileTransferStats;

// Files of one upload in flight at once.
inline constexpr int kUploadSlots = 4;

// Most bytes a file listed without a size may hold. Such a file (an
// exported document lists 0) is read whole into a temporary file before its
// vault record is made, so that the record carries the size stored.
inline constexpr int64_t kUnsizedFileLimit = int64_t{256} << 20;

// Most folders a walk goes down below the path it was given. A remote
// tree that claims to be deeper (a provider that lists new folders for
// ever) ends the walk with an error.
inline constexpr size_t kMaxWalkDepth = 1000;

// What the uploader draws on besides the account's client; empty members
// take the steady clock and OpenSSL's generator.
struct UploaderDeps {
  SteadyClock clock;    // paces the progress messages
  RandomSource random;  // file keys and tags
  int64_t unsizedLimit = kUnsizedFileLimit;
  size_t walkDepth = kMaxWalkDepth;
};

// One visited node of a walk.
struct remoteEntry {
  std::string path;    // without a leading "/": the requested path, or the ID the listing gave
  std::string parent;  // the key of the parent's vault directory
  users::File info;
};

// The running totals of an Upload that failed, on its error.
struct UploadTotalsDetail : base::ErrorDetail {
  TransferStats totals;
};

// Keeps nothing between calls; one uploader serves concurrent calls.
class remoteUploader final : public RemoteUploader {
 public:
  using FileStep = std::function<CurrentFileTransferStats(const base::Context&, const remoteEntry&,
                                                          const std::string& project, const std::string& parentID,
                                                          const std::string& session)>;
  using DirStep = std::function<base::Result<std::string>(const base::Context&, const remoteEntry&,
                                                          const std::string& parentID, const std::string& session)>;

  remoteUploader(std::shared_ptr<users::OAuthClient> client, UploaderDeps deps);

  // The file paths and directory paths in visiting order and the totals;
  // a failed path is logged, and the last path's failure is the answer.
  base::Result<UploadTargets> Scan(const base::Context& ctx, const std::vector<std::string>& paths) override;
  // The final totals; on failure the walk's error first, then each failed
  // file's "<remote path>: <error>", one per line, with the totals as an
  // UploadTotalsDetail. Puts one copy of the totals on progress per file
  // and waits until it is taken; returns after every file task has ended.
  base::Result<TransferStats> Upload(const base::Context& ctx, const std::string& path, const std::string& project,
                                     const std::string& parentFolderID, const std::string& backendSession,
                                     base::Channel<TransferStats>* progress) override;

  // The two steps of an upload, bound to this uploader's own.
  FileStep uploadFile;
  DirStep createDir;

 private:
  CurrentFileTransferStats uploadRemoteFile(const base::Context& ctx, const remoteEntry& entry,
                                            const std::string& project, const std::string& parentID,
                                            const std::string& session);
  base::Result<std::string> createRemoteDirectory(const base::Context& ctx, const remoteEntry& entry,
                                                  const std::string& parentID, const std::string& session);
  // Visits the path's entry and, depth first in listing order, everything
  // below it. A listing that names a folder the walk is inside (a loop),
  // or an entry deeper than the bound, ends the walk with an error. An
  // entry the listing refused (its Error set) is visited but never entered.
  base::Status walk(const std::string& path, const std::function<base::Status(const remoteEntry&)>& visit);
  base::Status walkEntry(const remoteEntry& entry, const std::function<base::Status(const remoteEntry&)>& visit);

  std::shared_ptr<users::OAuthClient> client_;
  UploaderDeps deps_;
};

std::unique_ptr<remoteUploader> newRemoteUploader(std::shared_ptr<users::OAuthClient> client, UploaderDeps deps = {});

// What RemoteTransfers.newUploader takes.
std::function<std::unique_ptr<RemoteUploader>(std::shared_ptr<users::OAuthClient>)> RemoteUploaderFactory(
    UploaderDeps deps = {});

}  // namespace fileops
