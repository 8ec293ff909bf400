/*
 * Keeps the hidden bit in one of two stores: the file's extended attribute first, and the
 * in-process table when the system answers that the attribute cannot be used. Both entry points
 * begin with stat, so a missing file fails before either store is touched. Reading combines the
 * stored bit with what the file itself shows, its type and its leading dot. The table is reached
 * only with g_mu held.
 */
#include "base/mutex.h"
#include "platform/system/file_attributes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform::system {
namespace {

constexpr const char* kAttributeName = "user.zorurud.attributes";

base::Mutex g_mu;
std::map<std::string, uint32_t>& fallback_table() {
  static std::map<std::string, uint32_t> table GUARDED_BY(g_mu);
  return table;
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

bool xattr_unsupported(int err) { return err == ENOTSUP || err == EPERM || err == EACCES; }

std::string base_name(const std::string& path) {
  // Trailing slashes go first, so "/home/.cfg/" gives ".cfg"; "/" alone gives an empty name.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

base::Result<uint32_t> GetFileAttributes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(std::strerror(errno));
  uint32_t attrs = 0;
  if (S_ISDIR(st.st_mode)) attrs |= kFileAttributeDirectory;
  std::string name = base_name(path);
  // The length test leaves out "." and the comparison leaves out "..".
  if (name.size() > 1 && name[0] == '.' && name != "..") attrs |= kFileAttributeHidden;

  uint32_t stored = 0;
  ssize_t n = ::getxattr(path.c_str(), kAttributeName, &stored, sizeof stored);
  // A value of another size is ignored. A file without the attribute gives ENODATA, which does not
  // count as unsupported, so the table is not consulted.
  if (n == static_cast<ssize_t>(sizeof stored)) {
    attrs |= stored & kFileAttributeHidden;
  } else if (n < 0 && xattr_unsupported(errno)) {
    base::MutexLock lock(g_mu);
    auto it = fallback_table().find(real_path(path));
    if (it != fallback_table().end()) attrs |= it->second & kFileAttributeHidden;
  }
  if (attrs == 0) attrs = kFileAttributeNormal;
  return attrs;
}

base::Status SetFileAttributes(const std::string& path, uint32_t attributes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(std::strerror(errno));
  uint32_t stored = attributes & kFileAttributeHidden;
  if (::setxattr(path.c_str(), kAttributeName, &stored, sizeof stored, 0) == 0) return {};
  if (!xattr_unsupported(errno)) return base::fail(std::strerror(errno));
  base::MutexLock lock(g_mu);
  // Keyed by the resolved path, so two links to one file share an entry.
  fallback_table()[real_path(path)] = stored;
  return {};
}

}  // namespace platform::system
