#include "vmcontrol/files/fileops/filesystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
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
#include <unistd.h>

#include "platform/system/fd.h"

namespace vmcontrol::fileops {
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

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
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
  return fi;
}

using platform::Fd;

base::Error outside(const char* op, const std::string& path) {
  return base::Error(fmt::format("{} {}: path leads outside the drive root", op, path))
      .with_detail(std::make_shared<OSErrorDetail>(EACCES));
}

// The host path of path. The part of it that exists (the whole path when
// follow is set, else its folder) must resolve inside the drive letter's
// folder; a dangling link can't be checked and is refused.

class osFS : public fileSystem {
 public:
  explicit osFS(platform::HostPathMapper mapper) : mapper_(std::move(mapper)) {}

  base::Result<fileInfo> Lstat(const std::string& path) override { return stat_impl("lstat", path, false); }
  base::Result<fileInfo> Stat(const std::string& path) override { return stat_impl("stat", path, true); }

  base::Status Mkdir(const std::string& path, uint32_t perm) override {
    TRY_ASSIGN(std::string h, host("mkdir", path, false));
    if (::mkdir(h.c_str(), (perm & 0200) ? 0777 : 0555) != 0) return base::fail(PathError("mkdir", path, errno));
    return {};
  }

  base::Result<std::vector<dirEntry>> ReadDir(const std::string& path) override {
    TRY_ASSIGN(std::string h, host("open", path, true));
    DIR* d = ::opendir(h.c_str());
    if (!d) return base::fail(PathError("open", path, errno));
    std::vector<dirEntry> out;
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool link = e->d_type == DT_LNK;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        link = ::lstat((h + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      }
      out.push_back({std::move(name), link});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
    return out;
  }

  base::Result<base::Bytes> ReadFile(const std::string& path, int64_t offset, int64_t length) override {
    TRY_ASSIGN(std::string h, host("open", path, true));
    Fd f{::open(h.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return base::fail(PathError("open", path, errno));
    if (offset > 0 && ::lseek(f.fd, offset, SEEK_SET) < 0) return base::fail(PathError("seek", path, errno));
    base::Bytes out;
    if (length <= 0) {
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) return base::fail(PathError("read", path, errno));
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
      }
      return out;
    }
    out.resize(static_cast<size_t>(length));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
      if (n < 0) return base::fail(PathError("read", path, errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) return base::fail("EOF");
    out.resize(got);
    return out;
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
    if (::rename(from.c_str(), to.c_str()) != 0)
      return base::fail(base::Error(fmt::format("rename {} {}: {}", oldPath, newPath, reason_of(errno)))
                            .with_detail(std::make_shared<OSErrorDetail>(errno)));
    return {};
  }

  base::Status Symlink(const std::string& target, const std::string& link) override {
    TRY_ASSIGN(std::string h, host("symlink", link, false));
    // The target as the link will resolve it must stay inside the drive.
    std::string full = target;
    if (!(target.size() >= 2 && target[1] == ':')) {
      auto pos = link.find_last_of("/\\");
      full = (pos == std::string::npos ? std::string() : link.substr(0, pos + 1)) + target;
    }
    if (full.compare(0, 2, link, 0, 2) != 0) return base::fail(outside("symlink", link));
    TRY_ASSIGN(std::string dest, host("symlink", full, true));
    if (::symlink(dest.c_str(), h.c_str()) != 0) return base::fail(PathError("symlink", link, errno));
    return {};
  }

  base::Status WriteFile(const std::string& path, const base::Bytes& data, uint32_t perm, int64_t offset) override {
    TRY_ASSIGN(std::string h, host("open", path, true));
    mode_t mode = perm == 0 ? 0666 : ((perm & 0200) ? 0666 : 0444);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
    Fd f{::open(h.c_str(), flags, mode)};
    if (f.fd < 0) return base::fail(PathError("open", path, errno));
    if (offset != 0 && ::lseek(f.fd, offset, SEEK_SET) < 0) return base::fail(PathError("seek", path, errno));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(PathError("write", path, errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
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

  platform::HostPathMapper mapper_;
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

base::Result<std::string> HostPathInDrive(const platform::HostPathMapper& mapper, const char* op,
                                        const std::string& path, bool follow) {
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

base::Error PathError(const std::string& op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, reason_of(err))).with_detail(std::make_shared<OSErrorDetail>(err));
}
bool IsNotExist(const base::Error& e) { return err_of(e) == ENOENT; }
bool IsExist(const base::Error& e) { return err_of(e) == EEXIST || err_of(e) == ENOTEMPTY; }
bool IsPermission(const base::Error& e) { return err_of(e) == EACCES || err_of(e) == EPERM; }

std::shared_ptr<fileSystem> NewOSFileSystem(platform::HostPathMapper mapper) {
  return std::make_shared<osFS>(std::move(mapper));
}

std::string MimeTypeByExtension(const std::string& ext) {
  std::string lower = ext;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto& t = mime_table();
  auto it = t.find(lower);
  return it == t.end() ? "" : it->second;
}

files::File fileFromInfo(const std::string& path, const fileInfo& info) {
  files::File f;
  f.ID = path;
  f.Name = info.name;
  if ((info.mode & kModeKindBits) == 0) f.Type = files::kTypeFile;
  else if (info.isDir) f.Type = files::kTypeDirectory;
  else if (info.mode & kModeSymlink) f.Type = files::kTypeSymlink;
  else if (info.mode & kModeNamedPipe) f.Type = files::kTypeNamedPipe;
  else if (info.mode & kModeSocket) f.Type = files::kTypeSocket;
  else f.Type = files::kTypeUnknown;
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

}  // namespace vmcontrol::fileops
