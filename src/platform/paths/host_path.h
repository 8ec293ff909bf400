// The one conversion between the agent's Windows-form paths ("D:/",
// "D:\Users\bob") and host paths.
//
// Each drive letter stands for a host folder. The default table maps C: to
// "/"; tests and the drive layer give their own. Conversion is lexical:
// both separators are accepted, "." and ".." are resolved without leaving
// the letter's folder, and the host path uses "/". Immutable after
// construction; safe to share between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::paths {

class HostPathMapper {
 public:
  // letters: drive letter (either case) -> host folder.
  explicit HostPathMapper(std::map<char, std::string> letters);
  // C: is the host root.
  static HostPathMapper Default();

  // "X:", "X:/" or "X:\" followed by the path below the root. Fails with
  // "not a drive path: <path>" for anything else (relative or UNC paths)
  // and "no host folder for drive X:" for an unmapped letter.
  base::Result<std::string> ToHost(std::string_view windows_path) const;
  // The mapped drive letters, upper case, in order.
  std::vector<char> Letters() const;

 private:
  std::map<char, std::string> letters_;
};

}  // namespace platform::paths
