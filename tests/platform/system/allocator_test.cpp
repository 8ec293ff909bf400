#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string run(const std::string& env) {
  std::string cmd = "env -u GLIBC_TUNABLES " + env + " " ALLOCATOR_PROBE " one 'two words' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::vector<std::string> lines_with(const std::string& out, const std::string& prefix) {
  std::vector<std::string> got;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) got.push_back(line.substr(prefix.size()));
  return got;
}

bool transparent_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode((std::istreambuf_iterator<char>(in)), {});
  return !mode.empty() && mode.find("[never]") == std::string::npos;
}

TEST(TuneAllocator, RestartsOnceInPlaceAndGivesTheEnvironmentBack) {
  struct Case {
    std::string env;       // before the program starts
    int starts;            // 2: restarted with huge pages
    std::string tunables;  // what the tuned program and its children see
  };
  for (const Case& c : std::vector<Case>{
           {"", 2, "(unset)"},
           {"GLIBC_TUNABLES=glibc.malloc.arena_max=2", 2, "glibc.malloc.arena_max=2"},
           {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0", 1, "glibc.malloc.hugetlb=0"},  // the user's choice
       }) {
    SCOPED_TRACE(c.env);
    std::string out = run(c.env);
    auto starts = lines_with(out, "start ");
    ASSERT_EQ(starts.size(), static_cast<size_t>(c.starts)) << out;
    EXPECT_EQ(starts.front(), starts.back());  // the same process, under its own name
    EXPECT_TRUE(starts.front().ends_with(" allocator-probe")) << out;
    std::string pid = starts.front().substr(0, starts.front().find(' '));
    EXPECT_EQ(lines_with(out, "tuned "), std::vector<std::string>{pid + " one two words"}) << out;
    EXPECT_EQ(lines_with(out, "tunables "), std::vector<std::string>{c.tunables});
    EXPECT_EQ(lines_with(out, "saved "), std::vector<std::string>{"(unset)"});
    auto huge = lines_with(out, "huge ");
    ASSERT_EQ(huge.size(), 1u);
    if (c.starts == 2 && huge[0] != "-1" && transparent_huge_pages()) {
      EXPECT_GT(std::stol(huge[0]), 0) << out;
    }
  }
}

}  // namespace
