#include "vmcontrol/util/paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "platform/system/file_attributes.h"

namespace vmcontrol::util {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The lexical cleaning of slash-separated paths: repeated separators merged,
// "." dropped, ".." removing the element before it (or dropped right after
// the root), no trailing separator; "" becomes ".".
std::string clean_elements(std::string_view rest, bool rooted, char sep, bool both_seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t leading_dotdots = 0;  // ".." that could not be resolved (unrooted)
  while (i < rest.size()) {
    auto sep_here = [&](char c) { return both_seps ? is_sep(c) : c == '/'; };
    if (sep_here(rest[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < rest.size() && !sep_here(rest[j])) ++j;
    std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > leading_dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s;
  if (rooted) s += sep;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += sep;
    s += out[k];
  }
  if (s.empty()) return ".";
  return s;
}

std::string clean_slash_path(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  return clean_elements(p, rooted, '/', false);
}

// Length of a Windows volume name: "C:" or "\\host\share".
size_t volume_length(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  if (p.size() >= 5 && is_sep(p[0]) && is_sep(p[1]) && !is_sep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !is_sep(p[n])) ++n;
    if (n < p.size()) {
      ++n;
      if (n < p.size() && !is_sep(p[n])) {
        while (n < p.size() && !is_sep(p[n])) ++n;
        return n;
      }
    }
  }
  return 0;
}

std::string clean_windows_path(std::string_view p) {
  size_t vlen = volume_length(p);
  std::string vol(p.substr(0, vlen));
  for (auto& c : vol)
    if (c == '/') c = '\\';
  std::string_view rest = p.substr(vlen);
  if (rest.empty()) {
    if (vlen > 2) return vol;  // a share root
    return vol + ".";
  }
  bool rooted = is_sep(rest[0]);
  std::string cleaned = clean_elements(rest, rooted, '\\', true);
  if (cleaned == "." && vlen > 0 && !rooted) return vol + ".";
  return vol + cleaned;
}

std::string errno_message(int err) { return std::strerror(err); }

}  // namespace

std::string CleanRelativePath(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  std::string cleaned = clean_slash_path(p);
  if (!cleaned.empty() && cleaned[0] == '/') cleaned.erase(0, 1);
  bool dropped = false;
  while (cleaned == ".." || cleaned.starts_with("../")) {
    cleaned.erase(0, cleaned == ".." ? 2 : 3);
    dropped = true;
  }
  if (dropped && cleaned.empty()) cleaned = ".";
  for (auto& c : cleaned)
    if (c == '/') c = '\\';
  return cleaned;
}

std::string JoinRelativePath(std::string_view root, std::string_view path) {
  if (root.empty() && path.empty()) return "";
  std::string rel = CleanRelativePath(path);
  std::string joined;
  if (root.empty()) {
    joined = rel;
  } else {
    joined = root;
    char last = root.back();
    bool drive_only = root.size() == 2 && root[1] == ':';
    if (!is_sep(last) && !drive_only) joined += '\\';
    joined += rel;
  }
  return clean_windows_path(joined);
}

base::Status CreateSymlink(const std::string& root, const std::string& target, const std::string& link) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path link_path(link);
  fs::path resolved = fs::path(target).is_absolute() ? fs::path(target) : link_path.parent_path() / target;
  fs::path canon_target = fs::weakly_canonical(fs::absolute(resolved, ec), ec);
  if (ec) return base::fail(fmt::format("symlink target {} is outside the drive root", base::quote(target)));
  fs::path canon_root = fs::weakly_canonical(fs::absolute(fs::path(root), ec), ec);
  bool inside = !ec && !root.empty();
  if (inside) {
    auto [r, t] = std::mismatch(canon_root.begin(), canon_root.end(), canon_target.begin(), canon_target.end());
    // A trailing empty element ("/root/") matches anything below it.
    inside = r == canon_root.end() || (std::next(r) == canon_root.end() && r->empty());
  }
  if (!inside) return base::fail(fmt::format("symlink target {} is outside the drive root", base::quote(target)));

  struct stat st {};
  if (::stat(link.c_str(), &st) == 0 || errno != ENOENT) return base::fail("symlink already exists");
  fs::path parent = link_path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return base::fail(fmt::format("mkdir {}: {}", parent.string(), errno_message(ec.value())));
  }
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return base::fail(fmt::format("symlink {} {}: {}", target, link, errno_message(errno)));
  return {};
}

base::Status RemoveSymlink(const std::string& link) {
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0 && errno == ENOENT) return base::fail("symlink does not exist");
  if (::remove(link.c_str()) != 0) return base::fail(fmt::format("remove {}: {}", link, errno_message(errno)));
  return {};
}

base::Result<std::string> HideFile(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return base::fail(base::Error::wrap("failed to convert path to UTF-16", base::Error("invalid argument")));
  auto attrs = platform::system::GetFileAttributes(path);
  if (!attrs) return base::fail(base::Error::wrap("failed to get file attributes", attrs.error()));
  if (!(*attrs & platform::system::kFileAttributeHidden)) {
    auto set = platform::system::SetFileAttributes(path, *attrs | platform::system::kFileAttributeHidden);
    if (!set) return base::fail(base::Error::wrap("failed to set file attributes", set.error()));
  }
  return path;
}

base::Result<platform::system::UserToken> AcquireUserToken(const std::string& account) {
  return platform::system::AcquireUserToken(account);
}

std::string UnixToWindowsLineEndings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace vmcontrol::util
