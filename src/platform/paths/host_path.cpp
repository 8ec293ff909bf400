/*
 * Translates drive-letter paths into host paths by text alone, without touching the file system.
 * The constructor brings the table into one form, upper-case letters and folders without trailing
 * slashes, and ToHost relies on that for its look-up and joining.
 */
#include "platform/paths/host_path.h"

#include <cctype>
#include <vector>

namespace platform::paths {

HostPathMapper::HostPathMapper(std::map<char, std::string> letters) {
  for (auto& [letter, folder] : letters) {
    // Trailing slashes go, but a lone "/" stays, because it is the host root.
    std::string f = std::move(folder);
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    letters_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = std::move(f);
  }
}

HostPathMapper HostPathMapper::Default() { return HostPathMapper({{'C', "/"}}); }

std::vector<char> HostPathMapper::Letters() const {
  std::vector<char> out;
  for (const auto& [letter, folder] : letters_) out.push_back(letter);
  return out;
}

base::Result<std::string> HostPathMapper::ToHost(std::string_view path) const {
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0])))
    return base::fail("not a drive path: " + std::string(path));
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  auto it = letters_.find(letter);
  if (it == letters_.end()) return base::fail(std::string("no host folder for drive ") + letter + ":");

  // Elements below the root; ".." at the root stays at the root, as Windows does.
  std::vector<std::string_view> elems;
  // The separator after the colon is optional, so "C:a" and "C:/a" convert alike. With C: as "/",
  // "c:\a\.\b\..\x" leaves the elements a and x and gives "/a/x".
  std::string_view rest = path.substr(2);
  size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == '/' || rest[i] == '\\') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < rest.size() && rest[j] != '/' && rest[j] != '\\') ++j;
    std::string_view e = rest.substr(i, j - i);
    i = j;
    if (e == ".") continue;
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(e);
  }
  std::string out = it->second;
  for (auto e : elems) {
    // Only a root folder "/" ends in a slash here; the test keeps it from producing "//a".
    if (out.empty() || out.back() != '/') out += '/';
    out += e;
  }
  return out;
}

}  // namespace platform::paths
