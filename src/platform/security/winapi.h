// The agent's thin operations over the Windows security, account and
// session calls, written once over the SecurityAPI seam.
//
// Texts are checked as the UTF-16 conversion would (a NUL inside fails).
// Threading: no state of their own; each call reads the file's security
// from the seam and writes it back, so two calls on one path interleave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/security/security.h"

namespace platform::security::winapi {

using security::Acl;
using security::SecurityAPI;
using security::Sid;

// Reads the path's DACL, builds the entries for users then groups (mask,
// mode, inherited by files and folders), replaces or merges them, looks
// the owner account up (it must exist) and writes the list back with the
// protection: 1 protected, 2 unprotected, else unchanged.
base::Status SetFilePermissions(SecurityAPI& api, const std::string& ownerAccount,
                                const std::vector<std::string>& users, const std::vector<std::string>& groups,
                                uint32_t mask, const std::string& path, uint32_t mode, int protection, bool replace);

base::Result<base::Bytes> GetFileSecurityDescriptor(SecurityAPI& api, const std::string& path, uint32_t info);
struct DACLResult {
  std::optional<Acl> dacl;
  bool present = false;
  bool defaulted = false;
};
base::Result<DACLResult> GetSecurityDescriptorDACL(const base::Bytes& descriptor);
base::Result<Acl> ACLSetControl(SecurityAPI& api, const std::vector<std::string>& users,
                                const std::vector<std::string>& groups, uint32_t mask, uint32_t mode);
base::Result<Acl> ACLAddControl(SecurityAPI& api, const std::vector<std::string>& users,
                                const std::vector<std::string>& groups, const Acl* old, uint32_t mask, uint32_t mode);
base::Result<std::vector<security::ExplicitAccess>> makeACEsWithMask(SecurityAPI& api,
                                                                     const std::vector<std::string>& users,
                                                                     const std::vector<std::string>& groups,
                                                                     uint32_t mask, uint32_t mode);
base::Status SetFileACL(SecurityAPI& api, const std::string& path, const Acl& acl, int protection,
                        const Sid& owner);

// An account without "\" is qualified with the computer's name first.
base::Result<Sid> GetRawSidForAccountName(SecurityAPI& api, const std::string& account);
base::Result<std::string> ConvertRawSidToStringSid(const Sid& sid);

// NetUserSetInfo level 1003: (true, none) on status 0, else "Unable to process. %d".
base::Result<bool> ChangePassword(SecurityAPI& api, const std::string& account, const std::string& password);

struct WTSSessionInfo1 {
  uint32_t ExecEnvID = 0;
  uint32_t State = 0;
  uint32_t SessionID = 0;
  std::string SessionName, HostName, UserName, DomainName, FarmName;  // empty when Windows gives none
};
base::Result<std::vector<WTSSessionInfo1>> WTSEnumerateSessionsEx(SecurityAPI& api, uint64_t server);

}  // namespace platform::security::winapi
