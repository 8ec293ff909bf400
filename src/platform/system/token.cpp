/*
 * Pairs the given account name with the process's effective ids; the name is not looked up.
 */
#include "platform/system/token.h"

#include <unistd.h>

namespace platform::system {

base::Result<UserToken> AcquireUserToken(const std::string& account) {
  return UserToken{account, static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid())};
}

}  // namespace platform::system
