// Storage-account clients of SFTP servers, read-only and read-write. They
// differ only in the provider they report; the drive of a read-only
// account is never written to.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/session.h"
#include "ssh/sftp.h"
#include "users/accounts.h"

namespace users {

// Every refused path wraps this; it is a permission error.
const base::Error& ErrOutsideSFTPDrive();

// Confines a requested path to root: the relative path (cleaned, "." for
// the root itself) and the full path, or a permission error for a path
// that climbs above the root.
base::Result<std::pair<std::string, std::string>> resolveSFTPPath(const std::string& root, const std::string& requested);
// Lexical cleaning of a slash path; "" gives ".".
std::string sftpRoot(const std::string& path);

struct SFTPClientOptions {
  std::chrono::milliseconds keepAliveInterval{30000};
  ssh::SFTPOptions sftp;  // 32768-byte packets, 64 in flight per file
};

class SFTPClientBase : public OAuthClient, public ClosableClient, public ReplacingClient {
 public:
  ~SFTPClientBase() override;

  base::Result<std::unique_ptr<WriteStream>> CreateFile(const std::string& path) override;
  base::Result<UserDetails> GetAccountDetails() override;
  base::Result<File> GetFileMetadata(const std::string& path) override;
  base::Result<std::vector<File>> ListDirectory(const std::string& path) override;
  base::Result<std::vector<DriveResponse>> ListDrives(const std::string& accountID) override;
  base::Result<std::unique_ptr<ReadStream>> ReadFile(const std::string& path) override;
  base::Result<std::unique_ptr<WriteStream>> CreateNewFile(const std::string& path) override;
  std::pair<base::Result<File>, base::Result<std::unique_ptr<WriteStream>>> GetMetadataAndCreateNew(
      const std::string& path, const std::string& newPath) override;
  base::Status Rename(const std::string& from, const std::string& to, bool replace) override;
  base::Status Remove(const std::string& path) override;
  base::Status CloseAndRename(WriteStream& stream, const std::string& from, const std::string& to) override;
  // Closes the SFTP channel, then the connection. Reports the SFTP error,
  // else the connection's: that it had ended before (dropped by the server
  // or the network). Every call after it fails with "connection closed".
  base::Status Close() override;

 protected:
  SFTPClientBase(std::string provider, std::unique_ptr<ssh::Session> session, std::unique_ptr<ssh::SFTPClient> sftp,
                 const std::string& rootDir, const SFTPClientOptions& opts);

 private:
  bool closed() const;

  std::string provider_;
  std::unique_ptr<ssh::Session> sshConn_;
  std::unique_ptr<ssh::SFTPClient> filesClient_;
  std::unique_ptr<ssh::KeepAlive> keepAlive_;
  std::string rootDir_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

class SFTPROClient final : public SFTPClientBase {
 public:
  SFTPROClient(std::unique_ptr<ssh::Session> s, std::unique_ptr<ssh::SFTPClient> c, const std::string& root,
               const SFTPClientOptions& o)
      : SFTPClientBase(std::string(kProviderSFTPReadOnly), std::move(s), std::move(c), root, o) {}
  std::string_view Kind() const override { return "SFTPROClient"; }
};

class SFTPRWClient final : public SFTPClientBase {
 public:
  SFTPRWClient(std::unique_ptr<ssh::Session> s, std::unique_ptr<ssh::SFTPClient> c, const std::string& root,
               const SFTPClientOptions& o)
      : SFTPClientBase(std::string(kProviderSFTPReadWrite), std::move(s), std::move(c), root, o) {}
  std::string_view Kind() const override { return "SFTPRWClient"; }
};

// Start SFTP over the logged-in connection and take ownership of it. On
// failure the connection is handed back closed (destroyed).
base::Result<std::shared_ptr<OAuthClient>> NewSFTPROClient(std::unique_ptr<ssh::Session> conn, const std::string& rootDir,
                                                           const SFTPClientOptions& opts = {});
base::Result<std::shared_ptr<OAuthClient>> NewSFTPRWClient(std::unique_ptr<ssh::Session> conn, const std::string& rootDir,
                                                           const SFTPClientOptions& opts = {});

}  // namespace users
