// The records of the security seam: errors, binary forms and access-list
// merging, with no system call.
#include "platform/security/security.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace platform::security {

// The code travels as a detail beside the text, so WindowsErrorCode can read it back without
// parsing the message. Codes outside the table still keep their number in both places.
base::Error WindowsError(uint32_t code) {
  std::string text;
  switch (code) {
    case ERROR_FILE_NOT_FOUND: text = "The system cannot find the file specified."; break;
    case ERROR_PATH_NOT_FOUND: text = "The system cannot find the path specified."; break;
    case ERROR_ACCESS_DENIED: text = "Access is denied."; break;
    case ERROR_INVALID_PARAMETER: text = "The parameter is incorrect."; break;
    case ERROR_INSUFFICIENT_BUFFER: text = "The data area passed to a system call is too small."; break;
    case ERROR_NONE_MAPPED: text = "No mapping between account names and security IDs was done."; break;
    case ERROR_INVALID_ACL: text = "The access control list (ACL) structure is invalid."; break;
    case ERROR_INVALID_SID: text = "The security ID structure is invalid."; break;
    case ERROR_INVALID_SECURITY_DESCR: text = "The security descriptor structure is invalid."; break;
    case ERROR_OBJECT_NOT_FOUND: text = "The object identifier does not represent a valid object."; break;
    case NERR_UserNotFound: text = "The user name could not be found."; break;
    default: text = fmt::format("winapi error #{}", code);
  }
  auto d = std::make_shared<WindowsErrorDetail>();
  d->code = code;
  return base::Error(std::move(text)).with_detail(d);
}

uint32_t WindowsErrorCode(const base::Error& err) {
  auto* d = err.find<WindowsErrorDetail>();
  return d ? d->code : 0;
}

// ---- binary forms ----

namespace {

// The multi-byte fields of these records are little-endian whatever the host's byte order, hence
// the shifts.
void put16(base::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(base::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that already exist; used to fill in offsets once a part's position is
// known.
void set32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// The get helpers do no bounds check, so each caller has to make sure the bytes are there.
uint16_t get16(const base::Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t get32(const base::Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Length of the SID that starts at a position, or 0 when it is malformed or runs past the end. It
// is 8 fixed bytes plus 4 for each sub-authority: S-1-5-32-544 has two, so 16 bytes.
size_t sidLength(const base::Bytes& b, size_t at) {
  if (at + 8 > b.size() || b[at] != 1) return 0;
  size_t n = 8 + 4 * static_cast<size_t>(b[at + 1]);
  return at + n <= b.size() ? n : 0;
}

base::Bytes aclBytes(const Acl& acl) {
  base::Bytes out{2, 0, 0, 0};
  put16(out, static_cast<uint16_t>(acl.Aces.size()));
  put16(out, 0);
  for (const auto& a : acl.Aces) {
    out.push_back(a.AceType);
    out.push_back(a.AceFlags);
    // An entry is 8 bytes of type, flags, size and mask, followed by the SID. A 12-byte SID makes
    // a 20-byte entry, and a list holding just that entry is 28 bytes.
    put16(out, static_cast<uint16_t>(8 + a.SID.size()));
    put32(out, a.Mask);
    out.insert(out.end(), a.SID.begin(), a.SID.end());
  }
  // The total size is known only after the last entry, so the two zero bytes written at the start
  // are filled in here.
  out[2] = static_cast<uint8_t>(out.size());
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  return out;
}

// Reads the list that begins at a position in b. The declared size must fit the buffer and each
// entry must fit the declared size, so a wrong count or length ends in ERROR_INVALID_ACL and not
// in a read past the end.
base::Result<Acl> parseAcl(const base::Bytes& b, size_t at) {
  if (at + 8 > b.size() || (b[at] != 2 && b[at] != 4)) return base::fail(WindowsError(ERROR_INVALID_ACL));
  size_t size = get16(b, at + 2), count = get16(b, at + 4);
  if (size < 8 || at + size > b.size()) return base::fail(WindowsError(ERROR_INVALID_ACL));
  Acl acl;
  size_t p = at + 8;
  for (size_t i = 0; i < count; ++i) {
    if (p + 8 > at + size) return base::fail(WindowsError(ERROR_INVALID_ACL));
    Ace a;
    a.AceType = b[p];
    a.AceFlags = b[p + 1];
    size_t aceSize = get16(b, p + 2);
    a.Mask = get32(b, p + 4);
    size_t sl = sidLength(b, p + 8);
    // The SID must lie wholly within its own entry, not merely within the list. The lower bound of
    // 8 also guarantees that p moves forward.
    if (aceSize < 8 || p + aceSize > at + size || sl == 0 || 8 + sl > aceSize)
      return base::fail(WindowsError(ERROR_INVALID_ACL));
    a.SID.assign(b.begin() + static_cast<long>(p + 8), b.begin() + static_cast<long>(p + 8 + sl));
    acl.Aces.push_back(std::move(a));
    // Steps by the declared entry size, so padding after a SID is skipped; it is not kept in the
    // Ace.
    p += aceSize;
  }
  return acl;
}

}  // namespace

// Equal lengths rule out trailing bytes. The empty test is needed because sidLength gives 0 for an
// empty SID, which would match its size.
bool IsValidSid(const Sid& sid) { return sidLength(sid, 0) == sid.size() && !sid.empty(); }

// Writes a 20-byte header followed by owner, group and DACL. Header offsets count from the start
// of the descriptor, and 0 means the part is absent; the system ACL's offset at byte 12 stays 0.
base::Bytes MakeSelfRelativeSD(const SecurityDescriptor& sd) {
  base::Bytes out{1, 0};
  uint16_t control = static_cast<uint16_t>(sd.Control | SE_SELF_RELATIVE);
  // The present flag follows Dacl, whatever Control held before; the other control bits pass
  // through.
  if (sd.Dacl) control |= SE_DACL_PRESENT;
  else control &= static_cast<uint16_t>(~SE_DACL_PRESENT);
  put16(out, control);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  auto place = [&](size_t field, const base::Bytes& part) {
    // The offset is taken before the part is appended, so it is the part's first byte. A 16-byte
    // owner lands at 20 and a group after it at 36.
    set32(out, field, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), part.begin(), part.end());
  };
  if (sd.Owner) place(4, *sd.Owner);
  if (sd.Group) place(8, *sd.Group);
  if (sd.Dacl) place(16, aclBytes(*sd.Dacl));
  return out;
}

base::Result<SecurityDescriptor> ParseSelfRelativeSD(const base::Bytes& b) {
  if (b.size() < 20 || b[0] != 1) return base::fail(WindowsError(ERROR_INVALID_SECURITY_DESCR));
  SecurityDescriptor sd;
  sd.Control = get16(b, 2);
  // Only the self-relative form holds offsets; the absolute form holds pointers, which cannot be
  // read from a byte string.
  if (!(sd.Control & SE_SELF_RELATIVE)) return base::fail(WindowsError(ERROR_INVALID_SECURITY_DESCR));
  auto sidAt = [&](size_t field, std::optional<Sid>& out) -> base::Status {
    uint32_t off = get32(b, field);
    // A missing owner or group is valid and stays unset; a non-zero offset must lead to a
    // well-formed SID.
    if (!off) return {};
    size_t n = sidLength(b, off);
    if (!n) return base::fail(WindowsError(ERROR_INVALID_SECURITY_DESCR));
    out = Sid(b.begin() + off, b.begin() + static_cast<long>(off + n));
    return {};
  };
  TRY(sidAt(4, sd.Owner));
  TRY(sidAt(8, sd.Group));
  uint32_t daclOff = get32(b, 16);
  if ((sd.Control & SE_DACL_PRESENT) && daclOff) {
    auto acl = parseAcl(b, daclOff);
    // A damaged list makes the whole descriptor invalid, so the list's own error code is replaced.
    if (!acl) return base::fail(WindowsError(ERROR_INVALID_SECURITY_DESCR));
    sd.Dacl = std::move(*acl);
  } else if (sd.Control & SE_DACL_PRESENT) {
    sd.Dacl.reset();  // a present null DACL: everyone has every right
  }
  return sd;
}

bool IsValidSecurityDescriptor(const base::Bytes& data) { return ParseSelfRelativeSD(data).has_value(); }

// When present is true and dacl is empty, the descriptor has a null DACL. That differs from a list
// with no entries, which grants nothing.
base::Result<DaclInfo> GetSecurityDescriptorDacl(const base::Bytes& data) {
  TRY_ASSIGN(auto sd, ParseSelfRelativeSD(data));
  DaclInfo info;
  info.present = sd.Control & SE_DACL_PRESENT;
  info.defaulted = sd.Control & SE_DACL_DEFAULTED;
  info.dacl = std::move(sd.Dacl);
  return info;
}

base::Result<Acl> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const Acl* old) {
  // Works on a copy, so old is unchanged and a failing entry leaves no half-merged list. Entries
  // apply in order, each seeing the effect of those before it.
  std::vector<Ace> aces = old ? old->Aces : std::vector<Ace>{};
  // Inherited entries never match, so SET_ACCESS, GRANT_ACCESS and REVOKE_ACCESS leave them as
  // they are.
  auto explicitFor = [](const Ace& a, const Sid& sid) { return !(a.AceFlags & INHERITED_ACE) && a.SID == sid; };
  for (const auto& e : entries) {
    if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID || !IsValidSid(e.Trustee.TrusteeValue))
      return base::fail(WindowsError(ERROR_INVALID_PARAMETER));
    const Sid& sid = e.Trustee.TrusteeValue;
    auto flags = static_cast<uint8_t>(e.Inheritance & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
    switch (e.AccessMode) {
      case SET_ACCESS:
        // Setting drops the SID's explicit denials as well as its grants, leaving the new entry as
        // its only explicit one.
        std::erase_if(aces, [&](const Ace& a) { return explicitFor(a, sid); });
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.AccessPermissions, sid});
        break;
      case GRANT_ACCESS: {
        auto it = std::find_if(aces.begin(), aces.end(), [&](const Ace& a) {
          return explicitFor(a, sid) && a.AceType == ACCESS_ALLOWED_ACE_TYPE && a.AceFlags == flags;
        });
        // Rights are added to an existing grant only when its inheritance flags are equal: mask
        // 0x1 granted 0x2 becomes 0x3. With other flags a separate entry is needed, since the two
        // apply to different objects.
        if (it != aces.end()) it->Mask |= e.AccessPermissions;
        else aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.AccessPermissions, sid});
        break;
      }
      // A denial is added beside the SID's grants, which stay; the sort below moves it ahead of
      // them.
      case DENY_ACCESS: aces.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.AccessPermissions, sid}); break;
      case REVOKE_ACCESS: std::erase_if(aces, [&](const Ace& a) { return explicitFor(a, sid); }); break;
      default: return base::fail(WindowsError(ERROR_INVALID_PARAMETER));
    }
  }
  // Canonical order: explicit denials, explicit grants, then inherited entries.
  auto rank = [](const Ace& a) {
    if (a.AceFlags & INHERITED_ACE) return 2;
    return a.AceType == ACCESS_DENIED_ACE_TYPE ? 0 : 1;
  };
  // Windows reads entries in order, so a denial has to precede the grants it overrides. The stable
  // sort keeps entries of equal rank in their previous order.
  std::stable_sort(aces.begin(), aces.end(), [&](const Ace& x, const Ace& y) { return rank(x) < rank(y); });
  return Acl{std::move(aces)};
}

base::Result<std::string> ConvertSidToStringSid(const Sid& sid) {
  if (!IsValidSid(sid)) return base::fail(WindowsError(ERROR_INVALID_SID));
  uint64_t authority = 0;
  // The authority is stored most significant byte first, unlike the sub-authorities: 00 00 00 00
  // 00 05 gives 5.
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[static_cast<size_t>(i)];
  // By convention, authorities below 2^32 print in decimal and larger ones as twelve hexadecimal
  // digits.
  std::string out = authority < (1ull << 32) ? fmt::format("S-1-{}", authority) : fmt::format("S-1-0x{:012X}", authority);
  for (size_t i = 0; i < sid[1]; ++i) out += fmt::format("-{}", get32(sid, 8 + 4 * i));
  return out;
}

base::Result<Sid> ConvertStringSidToSid(std::string_view text) {
  auto parts = base::split(text, '-');
  // Fewer than three parts is tested first, so the subtraction cannot wrap round. At most 15
  // sub-authorities are accepted, and none at all is allowed.
  if (parts.size() < 3 || parts[0] != "S" || parts[1] != "1" || parts.size() - 3 > 15)
    return base::fail(WindowsError(ERROR_INVALID_SID));
  auto number = [](const std::string& s, uint64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole part must be digits: an empty part, a sign or trailing characters fail, as does a
    // value too large for 64 bits.
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  uint64_t authority = 0;
  if (!number(parts[2], authority) || authority >= (1ull << 48)) return base::fail(WindowsError(ERROR_INVALID_SID));
  // "S-1-5-32-544" splits into five parts, so the count byte is 2 and the finished SID has 16
  // bytes.
  Sid sid{1, static_cast<uint8_t>(parts.size() - 3)};
  for (int i = 5; i >= 0; --i) sid.push_back(static_cast<uint8_t>(authority >> (8 * i)));
  for (size_t i = 3; i < parts.size(); ++i) {
    uint64_t v = 0;
    // Parsing into 64 bits lets a sub-authority above 32 bits be refused instead of cut short.
    if (!number(parts[i], v) || v > 0xFFFFFFFFull) return base::fail(WindowsError(ERROR_INVALID_SID));
    put32(sid, static_cast<uint32_t>(v));
  }
  return sid;
}

}  // namespace platform::security
