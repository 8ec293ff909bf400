/*
 * Turns the raw calls of a SecurityAPI into whole operations on file permissions, accounts,
 * passwords and sessions. SetFilePermissions is the longest path: it reads the current list,
 * resolves the names to SIDs, builds a new or merged list and writes it back. Descriptor reads and
 * account lookups call the API twice, first with zero sizes to learn what is needed, then for the
 * result, so the size variables carry meaning from one call to the next. The first real failure
 * ends an operation and is returned.
 */
#include "platform/security/winapi.h"

#include <fmt/format.h>

namespace platform::security::winapi {

namespace sec = security;

namespace {

// What the UTF-16 conversion refuses.
base::Status utf16(const std::string& text) {
  // Windows takes these texts as NUL-terminated, so an inner NUL would cut a path or name short
  // and make it mean another one.
  if (text.find('\0') != std::string::npos) return base::fail("invalid argument");
  return {};
}

}  // namespace

base::Result<base::Bytes> GetFileSecurityDescriptor(SecurityAPI& api, const std::string& path, uint32_t info) {
  TRY(utf16(path));
  base::Bytes none;
  uint32_t needed = 0;
  auto first = api.GetFileSecurity(path, info, none, needed);
  // The probe is expected to fail while reporting a size, so needed, not the status, shows whether
  // there was a real error.
  if (needed == 0) {
    if (!first) return base::fail(std::move(first.error()));
    return none;
  }
  base::Bytes buffer(needed);
  // A descriptor that grew since the probe fails here; the read isn't tried again.
  TRY(api.GetFileSecurity(path, info, buffer, needed));
  return buffer;
}

base::Result<DACLResult> GetSecurityDescriptorDACL(const base::Bytes& descriptor) {
  TRY_ASSIGN(auto info, sec::GetSecurityDescriptorDacl(descriptor));
  return DACLResult{std::move(info.dacl), info.present, info.defaulted};
}

// One entry comes out per name, users first, all with the same mask and mode. A single name that
// can't be resolved fails the whole call, so no partial list is returned.
base::Result<std::vector<sec::ExplicitAccess>> makeACEsWithMask(SecurityAPI& api, const std::vector<std::string>& users,
                                                                const std::vector<std::string>& groups, uint32_t mask,
                                                                uint32_t mode) {
  std::vector<sec::ExplicitAccess> out;
  auto entry = [&](Sid sid, uint32_t type) {
    sec::ExplicitAccess e;
    e.AccessPermissions = mask;
    e.AccessMode = mode;
    e.Inheritance = sec::SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    e.Trustee.TrusteeForm = sec::TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = type;
    e.Trustee.TrusteeValue = std::move(sid);
    out.push_back(std::move(e));
  };
  for (const auto& name : users) {
    TRY_ASSIGN(Sid raw, GetRawSidForAccountName(api, name));
    TRY_ASSIGN(std::string text, ConvertRawSidToStringSid(raw));
    TRY_ASSIGN(Sid parsed, sec::ConvertStringSidToSid(text));
    entry(std::move(parsed), sec::TRUSTEE_IS_USER);
  }
  for (const auto& name : groups) {
    // Group names are looked up as given, without the computer's name in front, so a built-in
    // group such as Users can be found under its own domain.
    TRY(utf16(name));
    uint32_t sidSize = 0, domainSize = 0;
    auto probe = api.LookupAccountName("", name, sidSize, domainSize);
    // A failed probe with a nonzero size only means the buffers were too small, and the lookup
    // goes on.
    if (!probe && sidSize == 0) return base::fail(std::move(probe.error()));
    TRY_ASSIGN(auto found, api.LookupAccountName("", name, sidSize, domainSize));
    // Aliases are accepted because local groups such as BUILTIN\Administrators have that type. A
    // user's name listed under groups fails here.
    if (found.Use != sec::SidNameUse::SidTypeGroup && found.Use != sec::SidNameUse::SidTypeWellKnownGroup &&
        found.Use != sec::SidNameUse::SidTypeAlias)
      return base::fail(fmt::format("{} is not a group", name));
    TRY_ASSIGN(std::string text, sec::ConvertSidToStringSid(found.SID));
    TRY_ASSIGN(Sid parsed, sec::ConvertStringSidToSid(text));
    entry(std::move(parsed), sec::TRUSTEE_IS_GROUP);
  }
  return out;
}

// Passing no old list makes the result hold the new entries alone.
base::Result<Acl> ACLSetControl(SecurityAPI& api, const std::vector<std::string>& users,
                                const std::vector<std::string>& groups, uint32_t mask, uint32_t mode) {
  TRY_ASSIGN(auto entries, makeACEsWithMask(api, users, groups, mask, mode));
  return sec::SetEntriesInAcl(entries, nullptr);
}

// With a null old list this gives the same result as ACLSetControl.
base::Result<Acl> ACLAddControl(SecurityAPI& api, const std::vector<std::string>& users,
                                const std::vector<std::string>& groups, const Acl* old, uint32_t mask, uint32_t mode) {
  TRY_ASSIGN(auto entries, makeACEsWithMask(api, users, groups, mask, mode));
  return sec::SetEntriesInAcl(entries, old);
}

base::Status SetFileACL(SecurityAPI& api, const std::string& path, const Acl& acl, int protection, const Sid& owner) {
  TRY(utf16(path));
  // The DACL flag is in all three cases, so the list is written whatever the protection value;
  // other values of protection send no protection flag.
  uint32_t info = protection == 1   ? (sec::PROTECTED_DACL_SECURITY_INFORMATION | sec::DACL_SECURITY_INFORMATION)
                  : protection == 2 ? (sec::UNPROTECTED_DACL_SECURITY_INFORMATION | sec::DACL_SECURITY_INFORMATION)
                                    : sec::DACL_SECURITY_INFORMATION;
  // The owner flag is never among them: the owner passed does not change the file's.
  return api.SetNamedSecurityInfo(path, sec::SE_FILE_OBJECT, info, &owner, nullptr, &acl, nullptr);
}

base::Status SetFilePermissions(SecurityAPI& api, const std::string& ownerAccount,
                                const std::vector<std::string>& users, const std::vector<std::string>& groups,
                                uint32_t mask, const std::string& path, uint32_t mode, int protection, bool replace) {
  TRY_ASSIGN(auto descriptor, GetFileSecurityDescriptor(api, path, sec::DACL_SECURITY_INFORMATION));
  TRY_ASSIGN(auto dacl, GetSecurityDescriptorDACL(descriptor));
  Acl acl;
  if (replace) {
    TRY_ASSIGN(acl, ACLSetControl(api, users, groups, mask, mode));
  } else {
    TRY_ASSIGN(acl, ACLAddControl(api, users, groups, dacl.dacl ? &*dacl.dacl : nullptr, mask, mode));
  }
  // The owner is resolved before the write, so an unknown account fails the call with the file
  // untouched.
  TRY_ASSIGN(Sid ownerRaw, GetRawSidForAccountName(api, ownerAccount));
  TRY_ASSIGN(std::string ownerText, ConvertRawSidToStringSid(ownerRaw));
  TRY_ASSIGN(Sid owner, sec::ConvertStringSidToSid(ownerText));
  return SetFileACL(api, path, acl, protection, owner);
}

base::Result<Sid> GetRawSidForAccountName(SecurityAPI& api, const std::string& account) {
  std::string qualified = account;
  // On a computer named box, alice becomes box\alice, while corp\alice is left as it is.
  if (account.find('\\') == std::string::npos) {
    auto host = api.HostName();
    if (!host)
      return base::fail(fmt::format("failed to lookup hostname while fully qualifying account name: {}",
                                    host.error().text()));
    qualified = *host + "\\" + account;
  }
  if (auto st = utf16(qualified); !st)
    return base::fail(fmt::format("failed to convert account name to UTF16: {}", st.error().text()));
  uint32_t sidSize = 0, domainSize = 0;
  auto probe = api.LookupAccountName("", qualified, sidSize, domainSize);
  // The probe's own failure is expected, so the sizes decide. An empty domain still counts one for
  // its NUL, which leaves 0 to mean that the lookup failed.
  if (sidSize == 0 || domainSize == 0)
    return base::fail(fmt::format("LookupAccountNameW reported 0 buffer size: {}",
                                  probe ? std::string("none") : probe.error().text()));
  TRY_ASSIGN(auto found, api.LookupAccountName("", qualified, sidSize, domainSize));
  return found.SID;
}

base::Result<std::string> ConvertRawSidToStringSid(const Sid& sid) {
  // A SID starts with a revision byte, a count byte and a six-byte authority, 8 bytes before any
  // sub-authority.
  if (sid.size() < 8)
    return base::fail(fmt::format("Invalid SID: buffer too short, expected at least 8 bytes, got {}", sid.size()));
  return sec::ConvertSidToStringSid(sid);
}

// The result is either true or an error, never false. A refusal with status 5 reads "Unable to
// process. 5".
base::Result<bool> ChangePassword(SecurityAPI& api, const std::string& account, const std::string& password) {
  if (!utf16(account) || !utf16(password)) return base::fail("Unable to encode username to UTF16");
  uint32_t status = api.NetUserSetInfo1003("", account, password);
  if (status != 0) return base::fail(fmt::format("Unable to process. {}", status));
  return true;
}

base::Result<std::vector<WTSSessionInfo1>> WTSEnumerateSessionsEx(SecurityAPI& api, uint64_t server) {
  TRY_ASSIGN(auto sessions, api.WTSEnumerateSessionsEx(server, 1, 0));
  std::vector<WTSSessionInfo1> out;
  // The values are matched by position, so their order must follow the fields of WTSSessionInfo1.
  // A text Windows left out and an empty one look the same afterwards.
  for (auto& s : sessions)
    out.push_back({s.ExecEnvId, s.State, s.SessionId, s.SessionName.value_or(""), s.HostName.value_or(""),
                   s.UserName.value_or(""), s.DomainName.value_or(""), s.FarmName.value_or("")});
  return out;
}

}  // namespace platform::security::winapi
