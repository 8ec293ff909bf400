// An SFTP version 3 client over a session's "sftp" subsystem channel.
//
// Requests from any thread are multiplexed over the one channel and their
// replies matched by request ID on the session's owner thread. Reads and
// writes of an open file each keep up to `maxInFlight` requests of
// `packetSize` bytes outstanding.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "ssh/session.h"

namespace ssh {

// SFTP status codes that callers tell apart.
inline constexpr uint32_t kFxEOF = 1;
inline constexpr uint32_t kFxNoSuchFile = 2;
inline constexpr uint32_t kFxPermissionDenied = 3;
inline constexpr uint32_t kFxOpUnsupported = 8;

// The status a server answered, on errors that come from one.
struct SFTPStatus : base::ErrorDetail {
  explicit SFTPStatus(uint32_t c) : code(c) {}
  uint32_t code;
};
// "permission denied", recognisable by IsPermission.
base::Error PermissionDenied();
bool IsNotExist(const base::Error& e);
bool IsPermission(const base::Error& e);

struct FileAttrs {
  std::string name;
  bool hasSize = false;
  uint64_t size = 0;
  bool hasPermissions = false;
  uint32_t permissions = 0;  // mode bits, with the file type
  bool hasTimes = false;
  uint32_t mtime = 0;
  bool IsDir() const { return hasPermissions && (permissions & 0170000) == 0040000; }
};

struct SFTPOptions {
  uint32_t packetSize = 32768;
  size_t maxInFlight = 64;
  std::chrono::milliseconds startTimeout{30000};
  // A request unanswered this long ends the connection: a server that went
  // silent fails every call instead of holding it.
  std::chrono::milliseconds requestTimeout{60000};
};

// Open flags of SSH_FXP_OPEN.
inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

class SFTPConn;

// An open remote file: read sequentially or written sequentially.
class SFTPFile {
 public:
  SFTPFile(std::shared_ptr<SFTPConn> conn, std::string handle);
  ~SFTPFile();
  SFTPFile(const SFTPFile&) = delete;
  SFTPFile& operator=(const SFTPFile&) = delete;

  // The next bytes; 0 at the end of the file.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Queues data as pipelined writes; fails once an earlier write failed.
  base::Status Write(std::span<const uint8_t> data);
  // Waits for the writes in flight, closes the handle, and reports the
  // first failure. Idempotent.
  base::Status Close();
  // Close, with a rename of the file (at from) onto to sent right behind
  // the close, so that the two take one round trip; the rename never
  // replaces a file at to. When a write or the close failed after the
  // rename was done, the file is removed from to again. A rename the
  // server refused while the file was open is tried once more after the
  // close. Reports the first failure.
  base::Status CloseAndRename(const std::string& from, const std::string& to);

 private:
  // Close, with what behind sends right behind the close request.
  base::Status closeThen(const std::function<void()>& behind);
  // Sends the gathered chunk as one write at the write offset, past it.
  void sendChunk();

  struct Pipeline;
  std::shared_ptr<SFTPConn> conn_;
  std::string handle_;
  std::unique_ptr<Pipeline> p_;
  bool closed_ = false;
};

class SFTPClient {
 public:
  // Opens the subsystem channel and exchanges versions.
  static base::Result<std::unique_ptr<SFTPClient>> Start(Session& session, SFTPOptions opts = {});
  ~SFTPClient();
  SFTPClient(const SFTPClient&) = delete;
  SFTPClient& operator=(const SFTPClient&) = delete;

  // The entry itself, a link at the end not followed.
  base::Result<FileAttrs> Lstat(const std::string& path);
  // The whole listing without "." and "..", in the server's order.
  base::Result<std::vector<FileAttrs>> ReadDir(const std::string& path);
  base::Result<std::unique_ptr<SFTPFile>> Open(const std::string& path, uint32_t flags);
  // Lstat of statPath and Open of openPath sent together, so both take one
  // round trip; each result is what its own call gives.
  std::pair<base::Result<FileAttrs>, base::Result<std::unique_ptr<SFTPFile>>> LstatAndOpen(
      const std::string& statPath, const std::string& openPath, uint32_t flags);
  // Without replace an existing target fails (the server's status); with
  // it the target is replaced in one step where the server offers that,
  // else moved aside, replaced, and the old file removed.
  base::Status Rename(const std::string& from, const std::string& to, bool replace);
  base::Status Remove(const std::string& path);
  // Ends the channel; every later call fails with "connection closed".
  base::Status Close();

 private:
  explicit SFTPClient(std::shared_ptr<SFTPConn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<SFTPConn> conn_;
};

}  // namespace ssh
