// A read-only tree of files compiled into the executable.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace base {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated, no leading slash: "assets/main.js"
  std::string_view data;
};

class EmbeddedTree {
 public:
  constexpr EmbeddedTree() = default;
  EmbeddedTree(const EmbeddedFile* files, size_t count) : files_(files, count) {}

  // The file at path (leading slashes ignored), or nullptr.
  const EmbeddedFile* find(std::string_view path) const;
  // True when some file lies below path ("" is the root).
  bool is_dir(std::string_view path) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;  // sorted by path
};

}  // namespace base
