#include "base/embedded.h"

#include <algorithm>
#include <string>

namespace base {
namespace {
std::string_view strip(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}
}  // namespace

const EmbeddedFile* EmbeddedTree::find(std::string_view path) const {
  path = strip(path);
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != files_.end() && it->path == path) return &*it;
  return nullptr;
}

bool EmbeddedTree::is_dir(std::string_view path) const {
  path = strip(path);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return !files_.empty();
  std::string prefix(path);
  prefix += '/';
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

}  // namespace base
