#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform::paths {
namespace {

// Sets (or clears) a variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RuntimeDir, IsTheSessionsFolderElseOneOfThisUserInTheTemporaryFolder) {
  ScopedEnv tmp("TMPDIR", "/var/tmp/t");
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(RuntimeDir(), "/run/user/1234");
  }
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", unset);
    EXPECT_EQ(RuntimeDir(), "/var/tmp/t/zorurud-" + std::to_string(::geteuid()));
  }
}

}  // namespace
}  // namespace platform::paths
