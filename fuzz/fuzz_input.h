// Small helpers shared by the fuzz targets: the input as text, split into
// pieces, and logs kept quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of text between separators (at most max_pieces; the last one
// keeps the rest).
inline std::vector<std::string_view> split(std::string_view text, std::string_view separator,
                                           size_t max_pieces = SIZE_MAX) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max_pieces) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  out.push_back(text);
  return out;
}

// The launcher's line log goes nowhere: a target runs millions of inputs.
inline void quiet_logs() {
  base::log::capture([](std::string_view, void*) {}, nullptr);
}

}  // namespace fuzz
