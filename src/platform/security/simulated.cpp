// The Linux simulation of the Windows security calls.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/crypto_hash.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/security/security.h"

namespace platform::security {
namespace {

// The user namespace works on regular files and directories alone, and some file systems refuse
// it; save then falls back to memory_.
constexpr const char* kAttribute = "user.zorurud.security";
// load combines these by OR from the mode's permission digits: r-x gives 0x1200A9 and rwx gives
// 0x1201BF.
constexpr uint32_t kRead = 0x120089, kWrite = 0x120116, kExecute = 0x1200A0;

// Lets find compare names without regard to case. tolower is undefined for negative values, hence
// the cast.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Codes not listed, such as ELOOP, become ERROR_INVALID_PARAMETER.
uint32_t errnoToWindows(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return ERROR_INVALID_PARAMETER;
  }
}

Sid sidOf(const std::string& text) { return ConvertStringSidToSid(text).value(); }

struct Account {
  std::string name;
  std::string domain;
  Sid sid;
  SidNameUse use;
  bool real = false;  // a host account: its password is never changed
};

// Answers the security, account and session calls from Linux state. A write resolves the path,
// loads the descriptor, merges the change and saves it, all under mu_; a read loads the same way
// and drops the parts not asked for. Account lookups use no stored descriptors and take no lock.
class Simulated final : public SecurityAPI {
 public:
  explicit Simulated(SimulatedOptions o) : options_(std::move(o)) {
    if (options_.HostName.empty()) {
      char buf[HOST_NAME_MAX + 1] = {};
      if (::gethostname(buf, sizeof buf) == 0) options_.HostName = buf;
      if (options_.HostName.empty()) options_.HostName = "localhost";
    }
    // The computer's own SID: three sub-authorities from its name.
    const auto d = base::crypto::sha256(options_.HostName);
    // Reads four hash bytes as a little-endian number: 01 02 03 04 gives 0x04030201. Widening
    // before the shift keeps the top byte out of a signed int's sign bit.
    auto word = [&](int i) {
      return static_cast<uint32_t>(d[4 * i]) | static_cast<uint32_t>(d[4 * i + 1]) << 8 |
             static_cast<uint32_t>(d[4 * i + 2]) << 16 | static_cast<uint32_t>(d[4 * i + 3]) << 24;
    };
    // The host name must be settled before this, since the same name gives the same SID in every
    // run.
    machineSID_ = fmt::format("S-1-5-21-{}-{}-{}", word(0), word(1), word(2));
  }

  base::Result<std::string> HostName() override { return options_.HostName; }

  // Follows the Windows two-call pattern: a short buffer fails but leaves the size in needed, so
  // the caller can allocate and call again. On success the buffer is trimmed to the descriptor.
  base::Status GetFileSecurity(const std::string& path, uint32_t info, base::Bytes& buffer,
                               uint32_t& needed) override {
    auto sd = partsOf(path, info);
    if (!sd) {
      // Zero marks a real failure; GetFileSecurityDescriptor uses it to tell this from a buffer
      // that is merely too small.
      needed = 0;
      return base::fail(std::move(sd.error()));
    }
    base::Bytes bytes = MakeSelfRelativeSD(*sd);
    needed = static_cast<uint32_t>(bytes.size());
    if (buffer.size() < bytes.size()) return base::fail(WindowsError(ERROR_INSUFFICIENT_BUFFER));
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    buffer.resize(bytes.size());
    return {};
  }

  base::Result<base::Bytes> GetNamedSecurityInfo(const std::string& path, uint32_t objectType,
                                                 uint32_t info) override {
    if (objectType != SE_FILE_OBJECT) return base::fail(WindowsError(ERROR_INVALID_PARAMETER));
    TRY_ASSIGN(auto sd, partsOf(path, info));
    return MakeSelfRelativeSD(sd);
  }

  base::Status SetNamedSecurityInfo(const std::string& path, uint32_t objectType, uint32_t info, const Sid* owner,
                                    const Sid* group, const Acl* dacl, const Acl*) override {
    if (objectType != SE_FILE_OBJECT) return base::fail(WindowsError(ERROR_INVALID_PARAMETER));
    // Held from load to save, so a concurrent change made through this object can't be lost
    // between them.
    base::MutexLock lock(mu_);
    TRY_ASSIGN(std::string real, realPath(path));
    TRY_ASSIGN(auto sd, load(real));
    apply(real, sd, info, owner, group, dacl);
    return save(real, sd);
  }

  // Applies the change to the root, then rebuilds the list of each path below it from its
  // parent's. Children keep their owner and group; keepExplicit decides whether their own entries
  // survive.
  base::Status TreeResetNamedSecurityInfo(const std::string& path, uint32_t objectType, uint32_t info,
                                          const Sid* owner, const Sid* group, const Acl* dacl, const Acl*,
                                          bool keepExplicit) override {
    if (objectType != SE_FILE_OBJECT) return base::fail(WindowsError(ERROR_INVALID_PARAMETER));
    base::MutexLock lock(mu_);
    TRY_ASSIGN(std::string real, realPath(path));
    TRY_ASSIGN(auto sd, load(real));
    apply(real, sd, info, owner, group, dacl);
    // Saved before the walk because inherited reads the parent back from storage.
    TRY(save(real, sd));
    std::error_code ec;
    namespace fs = std::filesystem;
    // Top-down, so each child inherits from its parent's new entries.
    for (auto it = fs::recursive_directory_iterator(real, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // load and save follow links, so handling one would rewrite its target, perhaps outside the
      // tree.
      if (it->is_symlink()) {
        it.disable_recursion_pending();
        continue;
      }
      std::string child = it->path().string();
      TRY_ASSIGN(auto c, load(child));
      // Stays empty without keepExplicit, leaving the child with inherited entries alone.
      std::vector<Ace> own;
      if (keepExplicit && c.Dacl)
        for (const auto& a : c.Dacl->Aces)
          if (!(a.AceFlags & INHERITED_ACE)) own.push_back(a);
      // A child that was protected takes part in inheritance again after a reset.
      c.Control = static_cast<uint16_t>(c.Control & ~SE_DACL_PROTECTED);
      c.Dacl = Acl{own};
      for (auto& a : inherited(child)) c.Dacl->Aces.push_back(std::move(a));
      TRY(save(child, c));
    }
    if (ec) return base::fail(WindowsError(errnoToWindows(ec.value())));
    return {};
  }

  base::Result<AccountLookup> LookupAccountName(const std::string& system, const std::string& account,
                                                uint32_t& sidSize, uint32_t& domainSize) override {
    if (!system.empty()) return base::fail(WindowsError(ERROR_INVALID_PARAMETER));
    auto found = find(account);
    if (!found) {
      sidSize = domainSize = 0;
      return base::fail(WindowsError(ERROR_NONE_MAPPED));
    }
    uint32_t needSid = static_cast<uint32_t>(found->sid.size());
    // The extra one is for the terminating NUL: BUILTIN needs 8, and the empty domain of Everyone
    // still needs 1. GetRawSidForAccountName takes a size of 0 as failure.
    uint32_t needDomain = static_cast<uint32_t>(found->domain.size() + 1);
    if (sidSize < needSid || domainSize < needDomain) {
      sidSize = needSid;
      domainSize = needDomain;
      return base::fail(WindowsError(ERROR_INSUFFICIENT_BUFFER));
    }
    return AccountLookup{found->sid, found->domain, found->use};
  }

  uint32_t NetUserSetInfo1003(const std::string&, const std::string& account, const std::string&) override {
    auto found = find(account);
    if (!found || found->use != SidNameUse::SidTypeUser) return NERR_UserNotFound;
    if (found->real) return ERROR_ACCESS_DENIED;  // never a real account's password
    return 0;                                     // a simulated account: nothing is kept
  }

  base::Result<std::vector<WTS_SESSION_INFO_1>> WTSEnumerateSessionsEx(uint64_t, uint32_t level, uint32_t) override {
    if (level != 1) return base::fail(WindowsError(ERROR_INVALID_PARAMETER));
    if (options_.Sessions) return *options_.Sessions;
    WTS_SESSION_INFO_1 console;
    console.SessionId = 1;
    console.SessionName = "Console";
    console.HostName = options_.HostName;
    console.DomainName = options_.HostName;
    if (auto name = userName(::geteuid())) console.UserName = *name;
    return std::vector<WTS_SESSION_INFO_1>{console};
  }

 private:
  static std::optional<std::string> userName(uid_t uid) {
    struct passwd pw{}, *out = nullptr;
    char buf[4096];
    // A missing entry returns 0 with a null result, so both are tested. The name points into buf
    // and must be copied out.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || !out) return std::nullopt;
    return std::string(out->pw_name);
  }

  // Tries the built-in names, Administrator, options_.Extra and then the Linux accounts; the first
  // match wins. An extra account called Users is reached only with the host name in front, since
  // plain Users finds BUILTIN.
  std::optional<Account> find(const std::string& qualified) const {
    std::string domain, name = qualified;
    bool hasDomain = false;
    if (auto slash = qualified.find('\\'); slash != std::string::npos) {
      domain = qualified.substr(0, slash);
      name = qualified.substr(slash + 1);
      hasDomain = true;
    }
    std::vector<Account> candidates = {
        {"SYSTEM", "NT AUTHORITY", sidOf("S-1-5-18"), SidNameUse::SidTypeWellKnownGroup},
        {"Administrators", "BUILTIN", sidOf("S-1-5-32-544"), SidNameUse::SidTypeAlias},
        {"Users", "BUILTIN", sidOf("S-1-5-32-545"), SidNameUse::SidTypeAlias},
        {"Everyone", "", sidOf("S-1-1-0"), SidNameUse::SidTypeWellKnownGroup},
    };
    if (options_.AdministratorAccount)
      candidates.push_back({"Administrator", options_.HostName, sidOf(machineSID_ + "-500"), SidNameUse::SidTypeUser});
    // An entry whose SID text doesn't parse is skipped.
    for (const auto& e : options_.Extra)
      if (auto sid = ConvertStringSidToSid(e.SID)) candidates.push_back({e.Name, options_.HostName, *sid, e.Use});
    for (const auto& c : candidates)
      if (lower(c.name) == lower(name) && (!hasDomain || lower(c.domain) == lower(domain))) return c;
    // Linux accounts count as belonging to this computer, so another domain ends the search here.
    if (!options_.LinuxAccounts || (hasDomain && lower(domain) != lower(options_.HostName))) return std::nullopt;
    char buf[4096];
    struct passwd pw{}, *pwOut = nullptr;
    // Users come before groups, so a name that is both gives the user. A uid of 1000 becomes
    // S-1-22-1-1000, the same form load gives a file's owner.
    if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &pwOut) == 0 && pwOut)
      return Account{name, options_.HostName, sidOf(fmt::format("S-1-22-1-{}", pwOut->pw_uid)),
                     SidNameUse::SidTypeUser, true};
    struct group gr{}, *grOut = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &grOut) == 0 && grOut)
      return Account{name, options_.HostName, sidOf(fmt::format("S-1-22-2-{}", grOut->gr_gid)),
                     SidNameUse::SidTypeGroup, true};
    return std::nullopt;
  }

  static base::Result<std::string> realPath(const std::string& path) {
    char buf[PATH_MAX];
    // realpath needs the path to exist, so a missing file fails here with ERROR_FILE_NOT_FOUND.
    if (!::realpath(path.c_str(), buf)) return base::fail(WindowsError(errnoToWindows(errno)));
    return std::string(buf);
  }

  // The entries a path takes from its parent's inheritable ones.
  std::vector<Ace> inherited(const std::string& real) REQUIRES(mu_) {
    std::vector<Ace> out;
    std::filesystem::path p(real);
    if (!p.has_parent_path() || p.parent_path() == p) return out;
    // One level is enough: the parent's list already holds what it inherited itself.
    auto parent = load(p.parent_path().string());
    if (!parent || !parent->Dacl) return out;
    bool isDir = std::filesystem::is_directory(p);
    for (const auto& a : parent->Dacl->Aces) {
      uint8_t want = isDir ? CONTAINER_INHERIT_ACE : OBJECT_INHERIT_ACE;
      if (!(a.AceFlags & want)) continue;
      Ace copy = a;
      // A directory keeps the inherit flags so its own children can take the entry in turn; a file
      // is left with INHERITED_ACE alone.
      copy.AceFlags = static_cast<uint8_t>((isDir ? a.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0) |
                                           INHERITED_ACE);
      out.push_back(std::move(copy));
    }
    return out;
  }

  void apply(const std::string& real, SecurityDescriptor& sd, uint32_t info, const Sid* owner, const Sid* group,
             const Acl* dacl) REQUIRES(mu_) {
    if ((info & OWNER_SECURITY_INFORMATION) && owner) sd.Owner = *owner;
    if ((info & GROUP_SECURITY_INFORMATION) && group) sd.Group = *group;
    if (info & PROTECTED_DACL_SECURITY_INFORMATION) sd.Control |= SE_DACL_PROTECTED;
    else if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) sd.Control = static_cast<uint16_t>(sd.Control & ~SE_DACL_PROTECTED);
    std::vector<Ace> own;
    // Without a new list the current one is the base, so changing the protection alone keeps the
    // path's own entries. Inherited entries are left out, as they are worked out afresh from the
    // parent below and would otherwise appear twice.
    const Acl* source = (info & DACL_SECURITY_INFORMATION) && dacl ? dacl : (sd.Dacl ? &*sd.Dacl : nullptr);
    if (source)
      for (const auto& a : source->Aces)
        if (!(a.AceFlags & INHERITED_ACE)) own.push_back(a);
    // An owner or group change alone must leave the list as it was.
    if (!(info & (DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION |
                  UNPROTECTED_DACL_SECURITY_INFORMATION)))
      return;
    // Own entries go first and inherited ones after them, the order Windows uses. A protected list
    // takes none from the parent.
    sd.Dacl = Acl{own};
    if (!(sd.Control & SE_DACL_PROTECTED))
      for (auto& a : inherited(real)) sd.Dacl->Aces.push_back(std::move(a));
  }

  // Takes mu_ itself, unlike load and apply, which expect it held.
  base::Result<SecurityDescriptor> partsOf(const std::string& path, uint32_t info) {
    base::MutexLock lock(mu_);
    TRY_ASSIGN(std::string real, realPath(path));
    TRY_ASSIGN(auto sd, load(real));
    if (!(info & OWNER_SECURITY_INFORMATION)) sd.Owner.reset();
    if (!(info & GROUP_SECURITY_INFORMATION)) sd.Group.reset();
    // The control bits describe the list, so they go with it.
    if (!(info & DACL_SECURITY_INFORMATION)) {
      sd.Dacl.reset();
      sd.Control = static_cast<uint16_t>(sd.Control & ~(SE_DACL_PRESENT | SE_DACL_PROTECTED));
    }
    return sd;
  }

  // The stored descriptor, or one made from the file's owner and mode.
  base::Result<SecurityDescriptor> load(const std::string& real) REQUIRES(mu_) {
    base::Bytes stored;
    if (options_.ExtendedAttributes) {
      // The first call asks only for the size. The attribute can change before the second, so the
      // length is set again from what was read.
      ssize_t n = ::getxattr(real.c_str(), kAttribute, nullptr, 0);
      if (n > 0) {
        stored.resize(static_cast<size_t>(n));
        n = ::getxattr(real.c_str(), kAttribute, stored.data(), stored.size());
        if (n < 0) stored.clear();
        else stored.resize(static_cast<size_t>(n));
      }
    }
    if (stored.empty())
      if (auto it = memory_.find(real); it != memory_.end()) stored = it->second;
    // Stored bytes that don't parse are passed over in favour of the file's owner and mode.
    if (!stored.empty())
      if (auto sd = ParseSelfRelativeSD(stored)) return *sd;
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0) return base::fail(WindowsError(errnoToWindows(errno)));
    SecurityDescriptor sd;
    sd.Owner = sidOf(fmt::format("S-1-22-1-{}", st.st_uid));
    sd.Group = sidOf(fmt::format("S-1-22-2-{}", st.st_gid));
    auto mask = [](unsigned bits) {
      return (bits & 4 ? kRead : 0) | (bits & 2 ? kWrite : 0) | (bits & 1 ? kExecute : 0);
    };
    Acl acl;
    uint8_t inherit = S_ISDIR(st.st_mode) ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    // Mode 0750 gives the owner 0x1201BF and the group 0x1200A9; the last digit is 0, so Everyone
    // gets no entry.
    for (auto [sid, bits] : {std::pair{*sd.Owner, (st.st_mode >> 6) & 7u}, {*sd.Group, (st.st_mode >> 3) & 7u},
                             {sidOf("S-1-1-0"), st.st_mode & 7u}})
      if (uint32_t m = mask(bits)) acl.Aces.push_back({ACCESS_ALLOWED_ACE_TYPE, inherit, m, sid});
    sd.Dacl = std::move(acl);
    return sd;
  }

  base::Status save(const std::string& real, const SecurityDescriptor& sd) REQUIRES(mu_) {
    base::Bytes bytes = MakeSelfRelativeSD(sd);
    if (options_.ExtendedAttributes && ::setxattr(real.c_str(), kAttribute, bytes.data(), bytes.size(), 0) == 0) {
      // The attribute now holds the current descriptor, so an older copy in memory must not
      // outlive it.
      memory_.erase(real);
      return {};
    }
    memory_[real] = std::move(bytes);  // no extended attributes here
    return {};
  }

  SimulatedOptions options_;
  std::string machineSID_;
  base::Mutex mu_;  // one read-merge-write at a time
  // Serialized descriptors by resolved path, for files whose attribute is switched off or couldn't
  // be written. They last as long as this object.
  std::map<std::string, base::Bytes> memory_ GUARDED_BY(mu_);
};

}  // namespace

// Each object has its own lock and memory_, while descriptors kept in attributes stay with the
// files.
std::shared_ptr<SecurityAPI> NewSimulatedSecurity(SimulatedOptions options) {
  return std::make_shared<Simulated>(std::move(options));
}

}  // namespace platform::security
