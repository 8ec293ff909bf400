#include "fileops/remote_path.h"

#include <algorithm>

namespace fileops {

std::string cleanRemoteDrivePath(std::string_view drivePath) {
  std::string p(drivePath);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto slash = p.find('/');
  if (slash == std::string::npos) return "";
  return p.substr(slash + 1);
}

}  // namespace fileops
