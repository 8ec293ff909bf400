// User tokens: the credentials a per-user process is started with.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace platform::system {

// A plain value; nothing to close.
struct UserToken {
  std::string account;  // the account the token was asked for
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The credentials of the running process (its effective user and group),
// whatever account is named: the agent starts per-user work with its own
// rights on Linux, and no account's password is ever changed or used.
base::Result<UserToken> AcquireUserToken(const std::string& account);

}  // namespace platform::system
