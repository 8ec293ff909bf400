// Whole host files as text, for tests over temporary folders.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace vmcontrol::testing {

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void spit(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace vmcontrol::testing
