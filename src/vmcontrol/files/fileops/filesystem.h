// The small file-system interface the native operator works through, its
// direct form (the agent's own rights), and the conversion of file
// information into directory entries.
//
// Paths are the agent's Windows-form full paths; the direct file system
// maps them to host paths and never lets a symbolic link lead it out of the
// drive letter's folder. Its errors name the operation and the path and
// carry the system's error number (IsNotExist, IsExist, IsPermission).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/files/files.h"
#include "base/encoding.h"
#include "base/error.h"
#include "platform/paths/host_path.h"

namespace vmcontrol::files::fileops {

// Mode word bits (the kind bits of the file-system protocol).
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeIrregular = 1u << 19;
inline constexpr uint32_t kModeKindBits =
    kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket | kModeCharDevice | kModeIrregular;

// The most one read may return: a reply is held whole in memory on its
// way to the peer.
inline constexpr int64_t kMaxReadLength = int64_t{64} << 20;

struct fileInfo {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0;
  std::chrono::system_clock::time_point modTime;
  bool isDir = false;
  // The entry's identity on the host, where the file system tells it (the
  // host one does; 0 and 0 when unknown).
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct dirEntry {
  std::string name;
  bool isSymlink = false;
  // The entry's own lstat, where the listing could take it from the open
  // folder (the host file system does); else the caller asks Lstat.
  std::optional<fileInfo> info;
};

// The system error number behind a file error.
struct OSErrorDetail : base::ErrorDetail {
  explicit OSErrorDetail(int e) : err(e) {}
  int err;
};
// "<op> <path>: <reason>" carrying err.
base::Error PathError(const std::string& op, const std::string& path, int err);
bool IsNotExist(const base::Error& e);
bool IsExist(const base::Error& e);
bool IsPermission(const base::Error& e);

// What a walk does after visiting an entry.
enum class WalkNext { Go, SkipDir, Stop };
// One entry of a walk: its path, the path of the folder it was found in
// ("" for the start), its own information (a link not followed) or
// nothing, and the failure met at it or nothing.
using WalkVisit = std::function<WalkNext(const std::string& path, const std::string& folder, const fileInfo* info,
                                         const base::Error* err)>;
// How many levels below its start a walk lists: a folder at that depth is
// visited a second time with "walk: <path>: folders nested deeper than
// 4096 levels" and not entered. Deeper paths are past what the system
// names by path anyway.
inline constexpr size_t kMaxWalkDepth = 4096;

class fileSystem {
 public:
  virtual ~fileSystem() = default;
  // The start, then each folder's entries in name order, every folder
  // before its contents; links are entries and never followed. A folder
  // whose listing fails is visited a second time with that failure. The
  // walk keeps no more than one folder open at a time; the host file
  // system descends through open folders, so each entry costs the same at
  // any depth. This form looks each path up.
  virtual void Walk(const std::string& start, const WalkVisit& visit);
  virtual base::Result<fileInfo> Lstat(const std::string& path) = 0;
  virtual base::Status Mkdir(const std::string& path, uint32_t perm) = 0;
  // Sorted by name, without "." and "..".
  virtual base::Result<std::vector<dirEntry>> ReadDir(const std::string& path) = 0;
  // 0 and 0 read the whole file; length <= 0 reads to the end; a positive
  // length at or past the end fails with base::eof_error(). Only regular files are
  // read, and a read of more than kMaxReadLength bytes is refused.
  virtual base::Result<base::Bytes> ReadFile(const std::string& path, int64_t offset, int64_t length) = 0;
  virtual base::Result<std::string> Readlink(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  // A missing path is success.
  virtual base::Status RemoveAll(const std::string& path) = 0;
  // Across file systems the entry is copied and the source removed (see
  // move_across.h).
  virtual base::Status Rename(const std::string& oldPath, const std::string& newPath) = 0;
  virtual base::Result<fileInfo> Stat(const std::string& path) = 0;
  virtual base::Status Symlink(const std::string& target, const std::string& link) = 0;
  // Offset 0 creates or replaces the file whole, so that a write cut short
  // leaves the old content (owner, mode and extended attributes carried
  // over); where that can't be done (not a regular file, several hard
  // links, an owner or attribute that can't be kept, a folder that takes no
  // new names) the file is truncated and written in place. A larger offset
  // writes into the existing content, creating the file when missing.
  virtual base::Status WriteFile(const std::string& path, const base::Bytes& data, uint32_t perm, int64_t offset) = 0;
};

// The host path of the Windows-form path. The part of it that exists (the
// whole path when follow is set, else its folder) must resolve inside the
// drive letter's folder, else "<op> <path>: path leads outside the drive
// root" (a permission error); a dangling link can't be checked and is
// refused alike. A path holding a NUL byte or bytes that are not UTF-8
// fails with "<op> <quoted path>: invalid argument". The check and the
// later use are not atomic.
base::Result<std::string> HostPathInDrive(const platform::paths::HostPathMapper& mapper, const char* op,
                                          const std::string& path, bool follow);

// Where the Windows-form path leads on the host as the system would take
// it: every link on the way followed (the last element's too when
// followLast), the elements that do not exist yet appended as written.
// Fails on paths HostPathInDrive refuses as invalid, on a loop of links and
// on elements that can't be looked up.
base::Result<std::string> ResolveHostPath(const platform::paths::HostPathMapper& mapper, const std::string& path,
                                          bool followLast);

// Fails with "symlink <link>: the target <target> leads back to the link"
// when a link at link (Windows form) to target (a drive path, or one
// relative to the link's folder) would name itself or a place below
// itself, which no look-up could ever follow.
base::Status CheckLinkTarget(const platform::paths::HostPathMapper& mapper, const std::string& target,
                             const std::string& link);

// The protected folder ".morvane" at the root of every drive letter, where
// the agent keeps a drive's own data, found when made (links resolved).
class ProtectedFolders {
 public:
  explicit ProtectedFolders(platform::paths::HostPathMapper mapper);
  // True when the resolved host path is one of the folders or lies inside one.
  bool Holds(std::string_view resolved) const;
  // True when the entry at the Windows-form path, info its own (links not
  // followed), is one of the folders or leads into one: a link as the
  // system follows it, a folder by its identity where info tells it, else
  // by its resolved path. A start path (nothing walked down to it) is
  // always resolved. An entry that can't be resolved leads nowhere here
  // (its own use fails).
  bool Reaches(const std::string& path, const fileInfo& info, bool start) const;

 private:
  platform::paths::HostPathMapper mapper_;
  std::vector<std::string> folders_;
  std::vector<std::pair<uint64_t, uint64_t>> ids_;  // device, inode of those that exist
};

// The agent's own rights, over the host folders of mapper.
std::shared_ptr<fileSystem> NewOSFileSystem(platform::paths::HostPathMapper mapper);

// The directory entry of info at path (MIME type from the extension).
agentcore::files::File fileFromInfo(const std::string& path, const fileInfo& info);
// The MIME type of a file name's extension ("" when unknown).
std::string MimeTypeByExtension(const std::string& ext);

}  // namespace vmcontrol::files::fileops
