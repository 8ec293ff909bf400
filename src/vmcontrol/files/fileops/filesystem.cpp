#include "vmcontrol/files/fileops/filesystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/text.h"
#include "platform/system/fd.h"
#include "vmcontrol/files/fileops/move_across.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::files::fileops {
namespace {

std::string reason_of(int err) {
  std::string r = std::strerror(err);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

int err_of(const base::Error& e) {
  auto* d = e.find<OSErrorDetail>();
  return d ? d->err : 0;
}

std::string host_parent(const std::string& h) {
  auto pos = h.find_last_of('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return h.substr(0, pos);
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}


// Mode word of a host entry: the read-only attribute from the owner's write
// bit, then the kind bits.
uint32_t mode_of(const struct stat& st) {
  uint32_t m = (st.st_mode & S_IWUSR) ? 0666 : 0444;
  if (S_ISLNK(st.st_mode)) return m | kModeSymlink;
  if (S_ISDIR(st.st_mode)) return m | kModeDir | 0111;
  if (S_ISCHR(st.st_mode)) return m | kModeDevice | kModeCharDevice;
  if (S_ISFIFO(st.st_mode)) return m | kModeNamedPipe;
  if (S_ISSOCK(st.st_mode)) return m | kModeSocket;
  if (!S_ISREG(st.st_mode)) return m | kModeIrregular;
  return m;
}

fileInfo info_of(const std::string& path, const struct stat& st) {
  fileInfo fi;
  auto pos = path.find_last_of("/\\");
  fi.name = pos == std::string::npos ? path : path.substr(pos + 1);
  if (fi.name.empty() || (path.size() <= 3 && path.size() >= 2 && path[1] == ':')) fi.name = path.substr(0, 2) + "\\";
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = mode_of(st);
  fi.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.isDir = S_ISDIR(st.st_mode);
  fi.device = static_cast<uint64_t>(st.st_dev);
  fi.inode = static_cast<uint64_t>(st.st_ino);
  return fi;
}

using platform::system::Fd;

// The path with every link resolved, in one look-up by the kernel (the C
// library's realpath looks every prefix up again, which costs the square
// of the depth). errno tells why when there is none.
std::optional<std::string> real_path(const std::string& p) {
  Fd f{::open(p.c_str(), O_PATH | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(proc, buf, sizeof buf);
  if (n > 0 && n < static_cast<ssize_t>(sizeof buf) && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));
  // No /proc: the library's way.
  const char* r = ::realpath(p.c_str(), buf);
  int err = errno;
  f.reset();
  errno = err;
  if (!r) return std::nullopt;
  return std::string(buf);
}

bool sameEntry(int fd, const fileInfo& info) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == info.device &&
         static_cast<uint64_t>(st.st_ino) == info.inode;
}

// The system would end a path at its NUL, after every check of it; and the
// agent's paths are UTF-8 text.
base::Status checkPathText(const char* op, const std::string& path) {
  if (path.find('\0') == std::string::npos && base::valid_utf8(path)) return {};
  return base::fail(base::Error(fmt::format("{} {}: invalid argument", op, base::quote(path)))
                        .with_detail(std::make_shared<OSErrorDetail>(EINVAL)));
}

// A link's target as a drive path: one relative to the link's folder joined to it.
std::string linkTargetPath(const std::string& target, const std::string& link) {
  if (target.size() >= 2 && target[1] == ':') return target;
  auto pos = link.find_last_of("/\\");
  return (pos == std::string::npos ? std::string() : link.substr(0, pos + 1)) + target;
}

base::Error tooDeep(const std::string& path) {
  return base::Error(fmt::format("walk: {}: folders nested deeper than {} levels", path, kMaxWalkDepth));
}
base::Error changedWhileWalked(const std::string& path) {
  return base::Error(fmt::format("walk: {}: folder changed while it was walked", path));
}

// A walked entry's path: its folder's (already clean) and its name as listed.
std::string childPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
  return folder + "\\" + name;
}

void sortByName(std::vector<dirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
}

// The entries of the open folder fd, each looked up from it, by name.
base::Result<std::vector<dirEntry>> readOpenFolder(int fd, const std::string& path) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return base::fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(own);
  if (!d) {
    int err = errno;
    ::close(own);
    return base::fail(PathError("open", path, err));
  }
  std::vector<dirEntry> out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    dirEntry entry{std::move(name), e->d_type == DT_LNK, std::nullopt};
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.isSymlink = S_ISLNK(st.st_mode);
      entry.info = info_of(entry.name, st);
      entry.info->name = entry.name;  // as listed, even with a backslash in it
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  sortByName(out);
  return out;
}

base::Error outside(const char* op, const std::string& path) {
  return base::Error(fmt::format("{} {}: path leads outside the drive root", op, path))
      .with_detail(std::make_shared<OSErrorDetail>(EACCES));
}

base::Status regularForRead(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return base::fail(PathError("read", path, EISDIR));
  return base::fail(base::Error(fmt::format("read {}: not a regular file", path)));
}

base::Error tooLong(const std::string& path, int64_t bytes) {
  return base::Error(fmt::format("read {}: {} bytes are more than one request may read ({}); read the file in parts",
                                 path, bytes, kMaxReadLength));
}

// Reads up to length bytes (length <= 0: to the end) of fd, of which
// remaining are expected from its size. Memory grows with what is read;
// more than kMaxReadLength is refused, before reading when the size tells.
base::Result<base::Bytes> readBounded(int fd, const std::string& path, int64_t length, int64_t remaining) {
  const int64_t limit = length > 0 ? length : INT64_MAX;
  const int64_t expected = std::min(limit, remaining);
  if (expected > kMaxReadLength) return base::fail(tooLong(path, expected));
  base::Bytes out;
  out.reserve(static_cast<size_t>(expected));
  uint8_t spill[65536];  // past the expected end (a file that grew, or one that tells no size)
  while (static_cast<int64_t>(out.size()) < limit) {
    const size_t at = out.size();
    const size_t room = out.capacity() - at;
    const size_t want = static_cast<size_t>(std::min<int64_t>(limit - static_cast<int64_t>(at),
                                                              static_cast<int64_t>(room > 0 ? room : sizeof spill)));
    ssize_t n;
    if (room > 0) {
      out.resize(at + want);
      n = ::read(fd, out.data() + at, want);
      out.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    } else {
      n = ::read(fd, spill, want);
      if (n > 0) out.insert(out.end(), spill, spill + n);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) > kMaxReadLength)
      return base::fail(tooLong(path, static_cast<int64_t>(out.size())));
  }
  if (length > 0 && out.empty()) return base::fail(base::eof_error());
  return out;
}

// The error number of the write that failed, else 0.
int writeWhole(int fd, const base::Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A new file open for writing, removed unless kept.
struct besideFile {
  Fd fd;
  std::string path;
  bool kept = false;
  ~besideFile() {
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

// A fresh hidden file in the folder of target, made with mode (the umask
// applies); the error number when none can be made.
int createBeside(const std::string& target, mode_t mode, besideFile& out) {
  std::string folder = host_parent(target);
  if (folder == "/") folder.clear();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = base::random_bytes(8);
    if (!random) return EIO;
    std::string p = folder + "/.write-" + base::hex_encode(*random) + ".part";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      out.fd.fd = fd;
      out.path = std::move(p);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Gives fd the owner, mode and extended attributes of the file at path
// (st), the simulated security descriptor and attributes among them. False
// when one of them can't be carried over.
bool takeOver(int fd, const std::string& path, const struct stat& st) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) && ::fchown(fd, st.st_uid, st.st_gid) != 0) return false;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return false;
  ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP;  // a file system without them
  std::string names(static_cast<size_t>(size), '\0');
  size = ::listxattr(path.c_str(), names.data(), names.size());
  if (size < 0) return false;
  names.resize(static_cast<size_t>(size));
  for (size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    ssize_t n = ::getxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) return false;
    std::string value(static_cast<size_t>(n), '\0');
    n = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0 || ::fsetxattr(fd, name, value.data(), static_cast<size_t>(n), 0) != 0) return false;
  }
  return true;
}

// The host path of path. The part of it that exists (the whole path when
// follow is set, else its folder) must resolve inside the drive letter's
// folder; a dangling link can't be checked and is refused.

class osFS : public fileSystem {
 public:
  explicit osFS(platform::paths::HostPathMapper mapper) : mapper_(std::move(mapper)) {}

  base::Result<fileInfo> Lstat(const std::string& path) override { return stat_impl("lstat", path, false); }
  base::Result<fileInfo> Stat(const std::string& path) override { return stat_impl("stat", path, true); }

  base::Status Mkdir(const std::string& path, uint32_t perm) override {
    TRY_ASSIGN(std::string h, host("mkdir", path, false));
    if (::mkdir(h.c_str(), (perm & 0200) ? 0777 : 0555) != 0) return base::fail(PathError("mkdir", path, errno));
    return {};
  }

  // Entries are looked up relative to the open folder: one call each, and
  // always inside the folder that was checked.
  base::Result<std::vector<dirEntry>> ReadDir(const std::string& path) override {
    TRY_ASSIGN(std::string h, host("open", path, true));
    Fd d{::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)};
    if (d.fd < 0) return base::fail(PathError("open", path, errno));
    return readOpenFolder(d.fd, path);
  }

  // Checked against the drive once, at the start; below it the walk goes
  // from one open folder to the next without following links, and back up
  // through "..", checked to be the folder it came from.
  void Walk(const std::string& start, const WalkVisit& visit) override {
    auto h = host("lstat", start, false);
    if (!h) {
      visit(start, "", nullptr, &h.error());
      return;
    }
    struct stat st {};
    if (::lstat(h->c_str(), &st) != 0) {
      auto e = PathError("lstat", start, errno);
      visit(start, "", nullptr, &e);
      return;
    }
    fileInfo info = info_of(start, st);
    if (visit(start, "", &info, nullptr) != WalkNext::Go || !info.isDir) return;
    Fd cur;
    auto first = openFolder(AT_FDCWD, *h, start, info, cur);
    if (!first) {
      visit(start, "", &info, &first.error());
      return;
    }
    std::vector<walkFrame> frames;
    frames.push_back({start, "", util::JoinRelativePath(start, ""), info, std::move(*first)});
    while (!frames.empty()) {
      walkFrame& top = frames.back();
      if (top.next == top.entries.size()) {
        frames.pop_back();
        // A folder that can't be found again is visited with the failure;
        // the rest of its entries are not walked.
        while (!frames.empty() && !climb(cur, frames.back())) {
          auto e = changedWhileWalked(frames.back().path);
          if (visit(frames.back().path, frames.back().folder, &frames.back().info, &e) == WalkNext::Stop) return;
          frames.pop_back();
        }
        continue;
      }
      const dirEntry& e = top.entries[top.next++];
      std::string path = childPath(top.base, e.name);
      const std::string folder = top.path;
      base::Result<fileInfo> entry = e.info ? base::Result<fileInfo>(*e.info) : Lstat(path);
      if (!entry) {
        if (visit(path, folder, nullptr, &entry.error()) == WalkNext::Stop) return;
        continue;
      }
      WalkNext n = visit(path, folder, &*entry, nullptr);
      if (n == WalkNext::Stop) return;
      if (n != WalkNext::Go || !entry->isDir) continue;
      Fd next;
      base::Result<std::vector<dirEntry>> listed =
          frames.size() >= kMaxWalkDepth ? base::fail(tooDeep(path)) : openFolder(cur.fd, e.name, path, *entry, next);
      if (!listed) {
        if (visit(path, folder, &*entry, &listed.error()) == WalkNext::Stop) return;
        continue;
      }
      std::string name = path;
      frames.push_back({std::move(path), folder, std::move(name), *entry, std::move(*listed)});
      std::swap(cur.fd, next.fd);
    }
  }

  // Only regular files are opened, and without waiting: a FIFO would block
  // the request for good and a device may never end.
  base::Result<base::Bytes> ReadFile(const std::string& path, int64_t offset, int64_t length) override {
    TRY_ASSIGN(std::string h, host("open", path, true));
    struct stat st {};
    if (::stat(h.c_str(), &st) != 0) return base::fail(PathError("open", path, errno));
    TRY(regularForRead(path, st));
    Fd f{::open(h.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) return base::fail(PathError("open", path, errno));
    if (::fstat(f.fd, &st) != 0) return base::fail(PathError("read", path, errno));
    TRY(regularForRead(path, st));  // it may have been swapped since the look-up
    int64_t position = 0;
    if (offset > 0) {
      if (::lseek(f.fd, offset, SEEK_SET) < 0) return base::fail(PathError("seek", path, errno));
      position = offset;
    }
    return readBounded(f.fd, path, length, std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - position));
  }

  base::Result<std::string> Readlink(const std::string& path) override {
    TRY_ASSIGN(std::string h, host("readlink", path, false));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(h.c_str(), buf, sizeof buf);
    if (n < 0) return base::fail(PathError("readlink", path, errno));
    return std::string(buf, static_cast<size_t>(n));
  }

  base::Status Remove(const std::string& path) override {
    TRY_ASSIGN(std::string h, host("remove", path, false));
    if (::unlink(h.c_str()) == 0) return {};
    int err = errno;
    if (::rmdir(h.c_str()) == 0) return {};
    // The unlink's error unless the path is a folder.
    if (errno != ENOTDIR) err = errno == ENOENT ? err : errno;
    return base::fail(PathError("remove", path, err));
  }

  base::Status RemoveAll(const std::string& path) override {
    TRY_ASSIGN(std::string h, host("unlinkat", path, false));
    std::error_code ec;
    std::filesystem::remove_all(h, ec);  // links are removed, never followed
    if (ec) return base::fail(PathError("unlinkat", path, ec.value()));
    return {};
  }

  base::Status Rename(const std::string& oldPath, const std::string& newPath) override {
    TRY_ASSIGN(std::string from, host("rename", oldPath, false));
    TRY_ASSIGN(std::string to, host("rename", newPath, false));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno == EXDEV) return MoveAcrossFileSystems(from, to, oldPath, newPath);
    return base::fail(base::Error(fmt::format("rename {} {}: {}", oldPath, newPath, reason_of(errno)))
                          .with_detail(std::make_shared<OSErrorDetail>(errno)));
  }

  base::Status Symlink(const std::string& target, const std::string& link) override {
    TRY_ASSIGN(std::string h, host("symlink", link, false));
    // The target as the link will resolve it must stay inside the drive.
    std::string full = linkTargetPath(target, link);
    if (full.compare(0, 2, link, 0, 2) != 0) return base::fail(outside("symlink", link));
    TRY_ASSIGN(std::string dest, host("symlink", full, true));
    if (::symlink(dest.c_str(), h.c_str()) != 0) return base::fail(PathError("symlink", link, errno));
    return {};
  }

  base::Status WriteFile(const std::string& path, const base::Bytes& data, uint32_t perm, int64_t offset) override {
    TRY_ASSIGN(std::string h, host("open", path, true));
    mode_t mode = perm == 0 ? 0666 : ((perm & 0200) ? 0666 : 0444);
    if (offset == 0) {
      TRY_ASSIGN(bool replaced, replaceWhole(path, h, data, mode));
      if (replaced) return {};
    }
    // Without waiting: a FIFO nobody reads would hold the request for good.
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
    Fd f{::open(h.c_str(), flags, mode)};
    if (f.fd < 0) return base::fail(PathError("open", path, errno));
    if (offset != 0 && ::lseek(f.fd, offset, SEEK_SET) < 0) return base::fail(PathError("seek", path, errno));
    if (int err = writeWhole(f.fd, data); err != 0) return base::fail(PathError("write", path, err));
    return {};
  }

 private:
  // The new content is written beside the file and renamed over it once
  // whole, so a write cut short leaves the old content. False, with nothing
  // changed, where replacing would make the file something else: not a
  // regular file, one of several hard links, an owner, mode or attribute
  // that can't be carried over, or a folder that takes no new names; the
  // caller then writes in place. A link is replaced where it leads.
  base::Result<bool> replaceWhole(const std::string& path, const std::string& h, const base::Bytes& data,
                                  mode_t mode) {
    struct stat old {};
    const bool exists = ::stat(h.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return base::fail(PathError("open", path, errno));
    if (exists && (!S_ISREG(old.st_mode) || old.st_nlink > 1)) return false;
    std::string target = h;
    if (exists) {
      auto real = real_path(h);
      if (!real) return base::fail(PathError("open", path, errno));
      target = std::move(*real);
    }
    besideFile fresh;
    if (int err = createBeside(target, exists ? 0600 : mode, fresh); err != 0) {
      if (err == EACCES || err == EPERM) return false;
      return base::fail(PathError("open", path, err));
    }
    if (exists && !takeOver(fresh.fd.fd, target, old)) return false;
    int err = writeWhole(fresh.fd.fd, data);
    if (err == 0 && ::fsync(fresh.fd.fd) != 0) err = errno;
    if (err == 0 && ::rename(fresh.path.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) return base::fail(PathError("write", path, err));
    fresh.kept = true;
    return true;
  }

  struct walkFrame {
    std::string path;    // as visited
    std::string folder;  // the folder it was found in
    std::string base;    // clean, for its entries' paths
    fileInfo info;
    std::vector<dirEntry> entries;
    size_t next = 0;
  };

  // Opens the folder name of at (never through a link) into out and lists
  // it; it must still be the entry info describes.
  static base::Result<std::vector<dirEntry>> openFolder(int at, const std::string& name, const std::string& path,
                                                        const fileInfo& info, Fd& out) {
    Fd f{::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) return base::fail(PathError("open", path, errno));
    if (!sameEntry(f.fd, info)) return base::fail(changedWhileWalked(path));
    TRY_ASSIGN(auto entries, readOpenFolder(f.fd, path));
    std::swap(out.fd, f.fd);
    return entries;
  }

  // From cur up to the folder of frame: its "..", else its path looked up
  // again; false when neither is that folder any more.
  bool climb(Fd& cur, const walkFrame& frame) {
    Fd up{::openat(cur.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (up.fd < 0 || !sameEntry(up.fd, frame.info)) {
      up.reset();
      auto h = host("open", frame.path, false);
      if (h) up.fd = ::open(h->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (up.fd < 0 || !sameEntry(up.fd, frame.info)) return false;
    }
    std::swap(cur.fd, up.fd);
    return true;
  }

  base::Result<fileInfo> stat_impl(const char* op, const std::string& path, bool follow) {
    TRY_ASSIGN(std::string h, host(op, path, follow));
    struct stat st {};
    if ((follow ? ::stat(h.c_str(), &st) : ::lstat(h.c_str(), &st)) != 0)
      return base::fail(PathError(op, path, errno));
    return info_of(path, st);
  }

  base::Result<std::string> host(const char* op, const std::string& path, bool follow) {
    return HostPathInDrive(mapper_, op, path, follow);
  }

  platform::paths::HostPathMapper mapper_;
};

const std::map<std::string, std::string>& mime_table() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t = {
        {".avif", "image/avif"}, {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"}, {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"}, {".pdf", "application/pdf"}, {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".wasm", "application/wasm"}, {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    // The system's registered types, where the built-in set has none.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string type, ext;
      ls >> type;
      while (ls >> ext) t.emplace("." + ext, type);
    }
    return t;
  }();
  return table;
}

}  // namespace

base::Result<std::string> HostPathInDrive(const platform::paths::HostPathMapper& mapper, const char* op,
                                          const std::string& path, bool follow) {
  TRY(checkPathText(op, path));
  auto h = mapper.ToHost(path);
  if (!h) return base::fail(base::Error::wrap(op, std::move(h.error())));
  auto root = mapper.ToHost(path.substr(0, 2));
  auto rootReal = root ? real_path(*root) : std::nullopt;
  if (!rootReal) return base::fail(PathError(op, path, ENOENT));
  // The root itself has no folder inside the drive to check.
  std::string check = follow || *h == *root ? *h : host_parent(*h);
  if (follow) {
    struct stat st {};
    if (::lstat(check.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !real_path(check)) return base::fail(outside(op, path));
  }
  for (;;) {
    if (auto r = real_path(check)) {
      if (!within(*r, *rootReal)) return base::fail(outside(op, path));
      return *h;
    }
    if (errno != ENOENT && errno != ENOTDIR) return base::fail(PathError(op, path, errno));
    if (check == "/" || check.empty()) return base::fail(outside(op, path));
    check = host_parent(check);
  }
}

base::Result<std::string> ResolveHostPath(const platform::paths::HostPathMapper& mapper, const std::string& path,
                                          bool followLast) {
  TRY(checkPathText("resolve", path));
  auto h = mapper.ToHost(path);
  if (!h) return base::fail(base::Error::wrap("resolve", std::move(h.error())));
  auto root = mapper.ToHost(path.substr(0, 2));
  std::string cur = *h, rest;  // rest: the elements not found yet, each after a "/"
  // The drive's own folder is where the drive is, link or not.
  if (!followLast && root && cur != *root && cur != "/") {
    auto pos = cur.find_last_of('/');
    rest = cur.substr(pos);
    cur = pos == 0 ? "/" : cur.substr(0, pos);
  }
  constexpr int kMaxLinks = 40;  // as the kernel counts them
  for (int links = 0;;) {
    if (auto r = real_path(cur)) return *r == "/" && !rest.empty() ? rest : *r + rest;
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) return base::fail(PathError("resolve", path, err));
    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link to what is not there yet: where its text leads.
      if (++links > kMaxLinks) return base::fail(PathError("resolve", path, ELOOP));
      char buf[PATH_MAX];
      ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
      if (n < 0) return base::fail(PathError("resolve", path, errno));
      std::string text(buf, static_cast<size_t>(n));
      cur = text.starts_with('/') ? text : host_parent(cur) + "/" + text;
      continue;
    }
    if (cur == "/" || cur.empty()) return base::fail(PathError("resolve", path, err));
    auto pos = cur.find_last_of('/');
    rest = cur.substr(pos) + rest;
    cur = pos == 0 ? "/" : cur.substr(0, pos);
  }
}

base::Status CheckLinkTarget(const platform::paths::HostPathMapper& mapper, const std::string& target,
                             const std::string& link) {
  auto place = ResolveHostPath(mapper, link, false);
  auto leads = ResolveHostPath(mapper, linkTargetPath(target, link), true);
  if (place && leads && within(*leads, *place))
    return base::fail(base::Error(fmt::format("symlink {}: the target {} leads back to the link", link, target))
                          .with_detail(std::make_shared<OSErrorDetail>(ELOOP)));
  return {};
}

ProtectedFolders::ProtectedFolders(platform::paths::HostPathMapper mapper) : mapper_(std::move(mapper)) {
  for (char letter : mapper_.Letters()) {
    auto folder = ResolveHostPath(mapper_, std::string(1, letter) + ":\\.morvane", true);
    if (!folder) continue;  // a drive that can't be looked up can't be reached either
    struct stat st {};
    if (::stat(folder->c_str(), &st) == 0)
      ids_.emplace_back(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    folders_.push_back(std::move(*folder));
  }
}

bool ProtectedFolders::Holds(std::string_view resolved) const {
  for (const auto& f : folders_)
    if (within(std::string(resolved), f)) return true;
  return false;
}

bool ProtectedFolders::Reaches(const std::string& path, const fileInfo& info, bool start) const {
  const bool link = (info.mode & kModeSymlink) != 0;
  if (!start && !link) {
    if (!info.isDir) return false;  // its folder was not one of them
    if (info.device != 0 || info.inode != 0) {
      for (const auto& id : ids_)
        if (id == std::pair(info.device, info.inode)) return true;
      return false;
    }
  }
  auto resolved = ResolveHostPath(mapper_, path, true);
  return resolved && Holds(*resolved);
}

void fileSystem::Walk(const std::string& start, const WalkVisit& visit) {
  struct frame {
    std::string path, base;
    std::vector<dirEntry> entries;
    size_t next = 0;
  };
  std::vector<frame> frames;
  // Visits one entry and lists it when it is a folder to enter; true to stop.
  auto enter = [&](std::string path, const std::string& folder, const fileInfo& info) {
    WalkNext n = visit(path, folder, &info, nullptr);
    if (n == WalkNext::Stop) return true;
    if (n != WalkNext::Go || !info.isDir || (info.mode & kModeSymlink)) return false;
    auto entries = frames.size() >= kMaxWalkDepth ? base::Result<std::vector<dirEntry>>(base::fail(tooDeep(path)))
                                                  : ReadDir(path);
    if (!entries) return visit(path, folder, &info, &entries.error()) == WalkNext::Stop;
    sortByName(*entries);
    std::string base = folder.empty() ? util::JoinRelativePath(path, "") : path;
    frames.push_back({std::move(path), std::move(base), std::move(*entries)});
    return false;
  };
  auto info = Lstat(start);
  if (!info) {
    visit(start, "", nullptr, &info.error());
    return;
  }
  if (enter(start, "", *info)) return;
  while (!frames.empty()) {
    frame& top = frames.back();
    if (top.next == top.entries.size()) {
      frames.pop_back();
      continue;
    }
    const dirEntry& e = top.entries[top.next++];
    std::string path = childPath(top.base, e.name);
    const std::string folder = top.path;
    auto entry = e.info ? base::Result<fileInfo>(*e.info) : Lstat(path);
    if (!entry) {
      if (visit(path, folder, nullptr, &entry.error()) == WalkNext::Stop) return;
      continue;
    }
    if (enter(std::move(path), folder, *entry)) return;
  }
}

base::Error PathError(const std::string& op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, reason_of(err))).with_detail(std::make_shared<OSErrorDetail>(err));
}
bool IsNotExist(const base::Error& e) { return err_of(e) == ENOENT; }
bool IsExist(const base::Error& e) { return err_of(e) == EEXIST || err_of(e) == ENOTEMPTY; }
bool IsPermission(const base::Error& e) { return err_of(e) == EACCES || err_of(e) == EPERM; }

std::shared_ptr<fileSystem> NewOSFileSystem(platform::paths::HostPathMapper mapper) {
  return std::make_shared<osFS>(std::move(mapper));
}

std::string MimeTypeByExtension(const std::string& ext) {
  std::string lower = ext;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto& t = mime_table();
  auto it = t.find(lower);
  return it == t.end() ? "" : it->second;
}

agentcore::files::File fileFromInfo(const std::string& path, const fileInfo& info) {
  agentcore::files::File f;
  f.ID = path;
  f.Name = info.name;
  if ((info.mode & kModeKindBits) == 0)
    f.Type = agentcore::files::kTypeFile;
  else if (info.isDir)
    f.Type = agentcore::files::kTypeDirectory;
  else if (info.mode & kModeSymlink)
    f.Type = agentcore::files::kTypeSymlink;
  else if (info.mode & kModeNamedPipe)
    f.Type = agentcore::files::kTypeNamedPipe;
  else if (info.mode & kModeSocket)
    f.Type = agentcore::files::kTypeSocket;
  else
    f.Type = agentcore::files::kTypeUnknown;
  f.Size = info.size;
  f.Perm = info.mode & 0777;
  f.ModTime = info.modTime;
  f.Hidden = !info.name.empty() && info.name[0] == '.';
  if (info.isDir) {
    f.MimeType = "inode/directory";
  } else {
    auto slash = path.find_last_of("/\\");
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot != std::string::npos) f.MimeType = MimeTypeByExtension(last.substr(dot));
  }
  return f;
}

}  // namespace vmcontrol::files::fileops
