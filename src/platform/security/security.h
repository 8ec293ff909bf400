// The Windows security, account and session calls the agent makes, as one
// seam: security descriptors of files, access lists and their entries,
// SIDs, account look-ups, password changes and terminal sessions.
//
// The records follow the Windows ones (self-relative descriptors, ACLs of
// access-allowed and access-denied entries, binary SIDs); failures carry
// the Windows error code (WindowsErrorDetail). The pure functions below
// work on those records alone; SecurityAPI is what reaches the system.
//
// Threading: the pure functions keep no state; a SecurityAPI is safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace platform::security {

// ---- Windows errors ----
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_NONE_MAPPED = 1332;
inline constexpr uint32_t ERROR_INVALID_SID = 1337;
inline constexpr uint32_t ERROR_INVALID_ACL = 1336;
inline constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr uint32_t ERROR_OBJECT_NOT_FOUND = 4312;
inline constexpr uint32_t NERR_UserNotFound = 2221;

struct WindowsErrorDetail : base::ErrorDetail {
  uint32_t code = 0;
};
// The error of a Windows code, with its system message as text.
base::Error WindowsError(uint32_t code);
// The code of err (or of an error it wraps), 0 when none.
uint32_t WindowsErrorCode(const base::Error& err);

// ---- constants ----
inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
inline constexpr uint32_t UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr uint32_t PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

inline constexpr uint32_t SE_FILE_OBJECT = 1;

inline constexpr uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
inline constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
inline constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

inline constexpr uint32_t GENERIC_ALL = 0x10000000;

inline constexpr uint32_t NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2, DENY_ACCESS = 3, REVOKE_ACCESS = 4;

inline constexpr uint8_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr uint8_t CONTAINER_INHERIT_ACE = 0x2;
inline constexpr uint8_t INHERITED_ACE = 0x10;
inline constexpr uint32_t SUB_CONTAINERS_AND_OBJECTS_INHERIT = 3;

inline constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;

inline constexpr uint32_t TRUSTEE_IS_SID = 0;
inline constexpr uint32_t TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER = 1, TRUSTEE_IS_GROUP = 2;

enum class SidNameUse : uint32_t {
  SidTypeUser = 1,
  SidTypeGroup = 2,
  SidTypeDomain = 3,
  SidTypeAlias = 4,
  SidTypeWellKnownGroup = 5,
};

// ---- records ----

using Sid = base::Bytes;  // binary SID

struct Ace {
  uint8_t AceType = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t AceFlags = 0;
  uint32_t Mask = 0;
  Sid SID;
  bool operator==(const Ace&) const = default;
};

struct Acl {
  std::vector<Ace> Aces;
  bool operator==(const Acl&) const = default;
};

struct SecurityDescriptor {
  uint16_t Control = SE_SELF_RELATIVE;
  std::optional<Sid> Owner;
  std::optional<Sid> Group;
  std::optional<Acl> Dacl;  // present when SE_DACL_PRESENT
};

struct Trustee {
  uint32_t TrusteeForm = TRUSTEE_IS_SID;
  uint32_t TrusteeType = TRUSTEE_IS_UNKNOWN;
  Sid TrusteeValue;
};

struct ExplicitAccess {
  uint32_t AccessPermissions = 0;
  uint32_t AccessMode = NOT_USED_ACCESS;
  uint32_t Inheritance = 0;
  security::Trustee Trustee;
};

struct WTS_SESSION_INFO_1 {
  uint32_t ExecEnvId = 0;
  uint32_t State = 0;  // WTS_CONNECTSTATE_CLASS: 0 active .. 9 init
  uint32_t SessionId = 0;
  std::optional<std::string> SessionName, HostName, UserName, DomainName, FarmName;  // none: a null string
};

// ---- pure functions ----

// The self-relative binary form and back.
base::Bytes MakeSelfRelativeSD(const SecurityDescriptor& sd);
base::Result<SecurityDescriptor> ParseSelfRelativeSD(const base::Bytes& data);
bool IsValidSecurityDescriptor(const base::Bytes& data);
// The DACL of a self-relative descriptor: present, defaulted and the list.
struct DaclInfo {
  bool present = false;
  bool defaulted = false;
  std::optional<Acl> dacl;
};
base::Result<DaclInfo> GetSecurityDescriptorDacl(const base::Bytes& data);
// A new list: old (when given) merged with the entries in the manner of
// SET_ACCESS, GRANT_ACCESS, DENY_ACCESS and REVOKE_ACCESS.
base::Result<Acl> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const Acl* old);
base::Result<std::string> ConvertSidToStringSid(const Sid& sid);
base::Result<Sid> ConvertStringSidToSid(std::string_view text);
bool IsValidSid(const Sid& sid);

// ---- the system calls ----

struct AccountLookup {
  Sid SID;
  std::string ReferencedDomainName;
  SidNameUse Use = SidNameUse::SidTypeUser;
};

class SecurityAPI {
 public:
  virtual ~SecurityAPI() = default;
  // The computer's name.
  virtual base::Result<std::string> HostName() = 0;
  // GetFileSecurityW: the descriptor parts named by info into buffer
  // (its size is the capacity). Too small: ERROR_INSUFFICIENT_BUFFER and
  // needed set; a file that cannot be found: its error and needed 0.
  virtual base::Status GetFileSecurity(const std::string& path, uint32_t info, base::Bytes& buffer,
                                       uint32_t& needed) = 0;
  // GetNamedSecurityInfoW of a file object: the self-relative descriptor.
  virtual base::Result<base::Bytes> GetNamedSecurityInfo(const std::string& path, uint32_t objectType,
                                                         uint32_t info) = 0;
  // SetNamedSecurityInfoW: the parts named by info; absent arguments are
  // left as they are.
  virtual base::Status SetNamedSecurityInfo(const std::string& path, uint32_t objectType, uint32_t info,
                                            const Sid* owner, const Sid* group, const Acl* dacl,
                                            const Acl* sacl) = 0;
  // TreeResetNamedSecurityInfoW: sets the object's parts named by info and
  // makes every object below it take its entries by inheritance
  // (keepExplicit false drops their own entries).
  virtual base::Status TreeResetNamedSecurityInfo(const std::string& path, uint32_t objectType, uint32_t info,
                                                  const Sid* owner, const Sid* group, const Acl* dacl,
                                                  const Acl* sacl, bool keepExplicit) = 0;
  // LookupAccountNameW on the local computer (system empty). With capacities
  // too small it fails with ERROR_INSUFFICIENT_BUFFER and sets the sizes; an
  // account that does not exist fails with ERROR_NONE_MAPPED and sizes 0.
  virtual base::Result<AccountLookup> LookupAccountName(const std::string& system, const std::string& account,
                                                        uint32_t& sidSize, uint32_t& domainSize) = 0;
  // NetUserSetInfo level 1003 (the password): a NET_API_STATUS, 0 on success.
  virtual uint32_t NetUserSetInfo1003(const std::string& server, const std::string& account,
                                      const std::string& password) = 0;
  // WTSEnumerateSessionsExW of level 1.
  virtual base::Result<std::vector<WTS_SESSION_INFO_1>> WTSEnumerateSessionsEx(uint64_t server, uint32_t level,
                                                                               uint32_t filter) = 0;
};

// ---- the Linux simulation ----

struct SimulatedAccount {
  std::string Name;  // without domain
  std::string SID;   // text form
  SidNameUse Use = SidNameUse::SidTypeUser;
};

struct SimulatedOptions {
  std::string HostName;                 // empty: the machine's host name
  bool LinuxAccounts = true;            // the host's users and groups, S-1-22-1-<uid> and S-1-22-2-<gid>
  bool AdministratorAccount = true;     // the local "Administrator" (RID 500)
  std::vector<SimulatedAccount> Extra;  // further accounts (tests)
  bool ExtendedAttributes = true;       // keep descriptors in "user.zorurud.security"
  // Sessions to report; none: one active console session of the agent's user.
  std::optional<std::vector<WTS_SESSION_INFO_1>> Sessions;
};

// Descriptors of host paths are kept in the extended attribute
// "user.zorurud.security", or, where the file system refuses it (or
// ExtendedAttributes is off), in this object's table keyed by the real
// path. A path without one reads as owned by its Linux owner with entries
// from its mode bits. Passwords of real accounts are never changed: only a
// simulated account takes a new password, which is not kept.
std::shared_ptr<SecurityAPI> NewSimulatedSecurity(SimulatedOptions options = {});

}  // namespace platform::security
