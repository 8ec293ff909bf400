#include "vmcontrol/files/fileops/move_across.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "platform/system/fd.h"
#include "vmcontrol/files/fileops/filesystem.h"

namespace vmcontrol::files::fileops {
namespace {

using platform::system::Fd;

// Each folder being copied holds two descriptors until its entries are
// done; deeper trees are refused before they take the process's share.
constexpr int kMaxDepth = 256;

std::string folderOf(const std::string& host) {
  auto pos = host.find_last_of('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : host.substr(0, pos);
}
std::string nameOf(const std::string& host) { return host.substr(host.find_last_of('/') + 1); }

base::Error withErrno(std::string text, int err) {
  return base::Error(std::move(text)).with_detail(std::make_shared<OSErrorDetail>(err));
}

// Copies one entry and everything below it; the first failure stops it.
class Copier {
 public:
  // The entry name of folder fromDir becomes toName in folder toDir; made
  // tells whether toName was created, and so is the caller's to remove.
  bool entry(int fromDir, const std::string& name, int toDir, const std::string& toName, const std::string& below,
             bool& made) {
    struct stat st {};
    if (::fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return stop(errno, below);
    if (S_ISREG(st.st_mode)) return file(fromDir, name, toDir, toName, below, made);
    if (S_ISDIR(st.st_mode)) return folder(fromDir, name, toDir, toName, below, made);
    if (S_ISLNK(st.st_mode)) return link(fromDir, name, st, toDir, toName, below, made);
    return stop(EOPNOTSUPP, below, "not a regular file, folder or symbolic link");
  }

  // Where and why the copy stopped.
  int err() const { return stopped_.err; }
  const std::string& below() const { return stopped_.below; }
  const std::string& why() const { return stopped_.why; }

 private:
  struct Stopped {
    int err = 0;
    std::string below;  // the entry below the moved one, "" for itself
    std::string why;    // set where the error number alone does not say it
  };

  bool stop(int err, const std::string& below, std::string why = {}) {
    stopped_ = {err, below, std::move(why)};
    return false;
  }

  bool file(int fromDir, const std::string& name, int toDir, const std::string& toName, const std::string& below,
            bool& made) {
    Fd in{::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) return stop(errno, below);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return stop(errno, below);
    if (!S_ISREG(st.st_mode)) return stop(EAGAIN, below, "changed while it was being copied");
    Fd out{::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return stop(errno, below);
    made = true;
    buffer_.resize(1 << 20);
    for (;;) {
      ssize_t n = ::read(in.fd, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return stop(errno, below);
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd, buffer_.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return stop(errno, below);
        done += w;
      }
    }
    return keep(in.fd, out.fd, st, below);
  }

  bool folder(int fromDir, const std::string& name, int toDir, const std::string& toName, const std::string& below,
              bool& made) {
    if (depth_ >= kMaxDepth) return stop(ELOOP, below, fmt::format("folders nested more than {} deep", kMaxDepth));
    Fd in{::openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0) return stop(errno, below);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return stop(errno, below);
    // Only the agent may enter it while it fills; its own mode comes last.
    if (::mkdirat(toDir, toName.c_str(), 0700) != 0) return stop(errno, below);
    made = true;
    Fd out{::openat(toDir, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (out.fd < 0) return stop(errno, below);
    std::vector<std::string> names;
    {
      int listed = ::dup(in.fd);
      DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
      if (!d) {
        int err = errno;
        if (listed >= 0) ::close(listed);
        return stop(err, below);
      }
      errno = 0;
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        errno = 0;
      }
      int err = errno;
      ::closedir(d);
      if (err != 0) return stop(err, below);
    }
    ++depth_;
    for (const auto& n : names) {
      bool inner = false;
      if (!entry(in.fd, n, out.fd, n, below + "\\" + n, inner)) return false;
    }
    --depth_;
    return keep(in.fd, out.fd, st, below);
  }

  bool link(int fromDir, const std::string& name, const struct stat& st, int toDir, const std::string& toName,
            const std::string& below, bool& made) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(fromDir, name.c_str(), target.data(), target.size());
      if (n < 0) return stop(errno, below);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), toDir, toName.c_str()) != 0) return stop(errno, below);
    made = true;
    if (::fchownat(toDir, toName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
      return stop(errno, below);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(toDir, toName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return stop(errno, below);
    return true;
  }

  // Owner (where the agent may give it), mode, extended attributes and
  // times of from onto to; the times last, since the others touch them.
  bool keep(int from, int to, const struct stat& st, const std::string& below) {
    if (::fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM) return stop(errno, below);
    if (::fchmod(to, st.st_mode & 07777) != 0) return stop(errno, below);
    if (int err = copyAttributes(from, to); err != 0) return stop(err, below);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0) return stop(errno, below);
    return true;
  }

  // Every extended attribute of from onto to; the error number of the
  // first that can't be carried over, 0 when all were (or from's file
  // system keeps none).
  static int copyAttributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    std::string names(static_cast<size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) return errno;
    names.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < names.size();) {
      const char* name = names.c_str() + at;
      at += std::strlen(name) + 1;
      ssize_t n = ::fgetxattr(from, name, nullptr, 0);
      if (n < 0) return errno;
      std::string value(static_cast<size_t>(n), '\0');
      n = ::fgetxattr(from, name, value.data(), value.size());
      if (n < 0) return errno;
      if (::fsetxattr(to, name, value.data(), static_cast<size_t>(n), 0) != 0) return errno;
    }
    return 0;
  }

  Stopped stopped_;
  int depth_ = 0;  // folders open above the entry being copied
  std::vector<char> buffer_;
};

// renameat2 without replacing; a file system that can't promise that is
// asked after a look for the name.
int renameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

base::Status MoveAcrossFileSystems(const std::string& from, const std::string& to, const std::string& shownFrom,
                                   const std::string& shownTo) {
  Fd fromDir{::open(folderOf(from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fromDir.fd < 0) return base::fail(PathError("copy", shownFrom, errno));
  Fd toDir{::open(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (toDir.fd < 0) return base::fail(PathError("copy", shownTo, errno));
  const std::string name = nameOf(from), toName = nameOf(to);
  // A folder moved into itself would copy its own copy; rename refuses it alike.
  struct stat st {};
  char source[PATH_MAX], target[PATH_MAX];
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::realpath(from.c_str(), source) &&
      ::realpath(folderOf(to).c_str(), target)) {
    if ((std::string(target) + "/").starts_with(std::string(source) + "/"))
      return base::fail(PathError("rename", shownTo, EINVAL));
  }

  auto random = base::random_bytes(8);
  if (!random) return base::fail(std::move(random.error()));
  const std::string temporary = ".move-" + base::hex_encode(*random) + ".part";
  auto removeTemporary = [&] {
    std::error_code ec;
    std::filesystem::remove_all(folderOf(to) + "/" + temporary, ec);  // links are removed, never followed
  };

  Copier copier;
  bool made = false;
  if (!copier.entry(fromDir.fd, name, toDir.fd, temporary, "", made)) {
    if (made) removeTemporary();
    std::string at = shownFrom + copier.below();
    if (copier.why().empty()) return base::fail(PathError("copy", at, copier.err()));
    return base::fail(withErrno(fmt::format("copy {}: {}", at, copier.why()), copier.err()));
  }
  if (int err = renameNoReplace(toDir.fd, temporary, toName); err != 0) {
    removeTemporary();
    return base::fail(PathError("rename", shownTo, err));
  }
  // The copy is whole, in place and on disk: only now does the source go.
  if (::syncfs(toDir.fd) != 0) return base::fail(PathError("sync", shownTo, errno));
  std::error_code ec;
  std::filesystem::remove_all(from, ec);
  if (ec)
    return base::fail(withErrno(PathError("remove", shownFrom, ec.value()).text() + "; its copy is in place at " + shownTo,
                                ec.value()));
  return {};
}

}  // namespace vmcontrol::files::fileops
