#include "platform/system/allocator.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The VmFlags of the mapping holding p (" rd wr ... hg "), or "" when none does.
std::string flagsOfMappingAt(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
      inside = at >= begin && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

TEST(Allocator, LargeBlocksAskForHugePagesAndGoBackWhenFreed) {
  if (!platform::system::asksForHugePages()) GTEST_SKIP() << "the sanitizer's own operator new is in place";
  platform::system::tuneAllocator();

  auto big = std::make_unique<std::vector<uint8_t>>(size_t{16} << 20);
  const void* middle = big->data() + (size_t{8} << 20);
  EXPECT_NE(flagsOfMappingAt(middle).find(" hg "), std::string::npos) << flagsOfMappingAt(middle);

  // Heap blocks are left as they are.
  std::vector<uint8_t> small(size_t{1} << 20);
  EXPECT_EQ(flagsOfMappingAt(small.data() + 4096).find(" hg "), std::string::npos);

  big.reset();
  EXPECT_EQ(flagsOfMappingAt(middle), "");
}

}  // namespace
