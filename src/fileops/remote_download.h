// Vault files copied onto a read-write SFTP drive.
//
// The file is written under a fresh hidden name in the target's folder and
// renamed onto the target only once it is whole, so an existing file is
// never truncated or left half-written; a failed copy removes what it
// wrote.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "fileops/file_tag.h"
#include "fileops/progress_throttle.h"
#include "fileops/transfers.h"
#include "users/accounts.h"

namespace fileops {

// The target's remote path: the folder's drive path without its drive
// component, joined with the name, never above the drive's root. Name
// errors come first: "empty-file-name", "invalid-file-name".
base::Result<std::string> remoteDownloadPath(const std::string& folderPath, const std::string& name);

// No error when a download may go on: a folder there is "is-directory", a
// file "file-exists" unless overwrite is set; a failed look-up stops it
// unless the target does not exist or overwrite is set.
base::Status checkDownloadTarget(users::OAuthClient& client, const std::string& target, bool overwrite);
// The same for the target's looked-up entry.
base::Status checkDownloadTarget(const base::Result<users::File>& entry, bool overwrite);

struct DownloaderOptions {
  std::chrono::steady_clock::duration progressInterval = kProgressInterval;
  SteadyClock clock;    // the steady clock when empty
  RandomSource random;  // for temporary names; SecureRandom when empty
};

// Answers "the account cannot receive files" unless the client is also a
// users::ReplacingClient.
std::unique_ptr<RemoteDownloader> newRemoteDownloader(std::shared_ptr<users::OAuthClient> client,
                                                      DownloaderOptions opts);
// With the default options; what RemoteTransfers.newDownloader takes.
std::unique_ptr<RemoteDownloader> NewRemoteDownloader(std::shared_ptr<users::OAuthClient> client);

}  // namespace fileops
