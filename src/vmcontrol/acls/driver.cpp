#include "vmcontrol/acls/driver.h"

#include <array>

#include <fmt/format.h>

#include "agentcore/logger/logger.h"
#include "platform/security/winapi.h"

namespace vmcontrol::acls {

using agentcore::acls::ACL;
using agentcore::acls::Permission;

namespace sec = platform::security;
namespace winapi = platform::security::winapi;

namespace {

constexpr std::array<uint32_t, 32> kMasks = {
    0x1200A9,  // AclExecute: FILE_GENERIC_READ and FILE_GENERIC_EXECUTE
    0x100116,  // AclWrite: FILE_GENERIC_WRITE without READ_CONTROL
    0x120089,  // AclRead: FILE_GENERIC_READ
    0x1F01FF,  // AclFullControl: FILE_ALL_ACCESS
    0x110000,  // AclDelete
    0,         // AclOwner grants nothing
    0x1301BF,  // AclModify
    0x100020,  // AclTraverse
    0x100001,  // AclListDirectory
    0x100080,  // AclReadAttributes
    0x100008,  // AclReadExtendedAttributes
    0x100002,  // AclCreateFiles
    0x100004,  // AclCreateDirectories
    0x100100,  // AclWriteAttributes
    0x100010,  // AclWriteExtendedAttributes
    0x120000,  // AclReadPermissions
    0x140000,  // AclChangePermissions
    0x180000,  // AclTakeOwnership
};

constexpr const char* kAdministrator = "Administrator";
constexpr const char* kSystem = "NT AUTHORITY\\SYSTEM";
constexpr const char* kAdministrators = "Administrators";

class aclsPermissionsDriverImpl final : public ACLsPermissionsDriver {
 public:
  aclsPermissionsDriverImpl(std::shared_ptr<util::commandrunner::IRunCommand> runner,
                            std::shared_ptr<sec::SecurityAPI> api)
      : commandRunner(std::move(runner)), api_(std::move(api)) {}

  base::Status RemoveACL(const std::string& path, bool) override {
    return winapi::SetFilePermissions(*api_, kAdministrator, {}, {kSystem}, sec::GENERIC_ALL, path, sec::SET_ACCESS,
                                      2, true);
  }

  base::Status SetACL(const std::string& path, const ACL* acl, bool) override {
    auto& log = agentcore::logger::GetLogger();
    // Applying a list without its owner would lock the folder's user out.
    if (!acl || acl->Owner.ObjectName.empty())
      return base::fail(fmt::format("refusing to set ACL without owner on {}", path));
    (void)winapi::SetFilePermissions(*api_, kAdministrator, {kSystem}, {kAdministrators}, sec::GENERIC_ALL, path,
                                     sec::SET_ACCESS, 1, true);
    const std::string& owner = acl->Owner.ObjectName;
    if (auto st = winapi::SetFilePermissions(*api_, kAdministrator, {owner}, {}, sec::GENERIC_ALL, path,
                                             sec::SET_ACCESS, 1, false);
        !st) {
      log.Warning("Failed to set ACL for owner {}: {}", owner, st.error().text());
      return base::fail(base::Error::wrap(fmt::format("failed to set ACL for owner {}", owner), std::move(st.error())));
    }
    for (const auto& e : acl->Users) {
      if (auto st = winapi::SetFilePermissions(*api_, kAdministrator, {e.ObjectName}, {}, Translate(e.Perms), path,
                                               sec::SET_ACCESS, 1, false);
          !st) {
        log.Warning("Failed to set ACL for user {}: {}", e.ObjectName, st.error().text());
        return base::fail(
            base::Error::wrap(fmt::format("failed to set ACL for user {}", e.ObjectName), std::move(st.error())));
      }
    }
    for (const auto& e : acl->Groups) {
      if (auto st = winapi::SetFilePermissions(*api_, kAdministrator, {}, {e.ObjectName}, Translate(e.Perms), path,
                                               sec::SET_ACCESS, 1, false);
          !st) {
        log.Warning("Failed to set ACL for group {}: {}", e.ObjectName, st.error().text());
        return base::fail(
            base::Error::wrap(fmt::format("failed to set ACL for group {}", e.ObjectName), std::move(st.error())));
      }
    }
    if (auto st = resetChildACLs(path); !st) {
      log.Warning("Failed to reset child ACLs for {}: {}", path, st.error().text());
      return base::fail(base::Error::wrap(fmt::format("failed to reset child ACLs for {}", path), std::move(st.error())));
    }
    return {};
  }

 private:
  base::Result<base::Bytes> getSecurityDescriptor(const std::string& path) {
    constexpr uint32_t kOwnerGroupDacl =
        sec::OWNER_SECURITY_INFORMATION | sec::GROUP_SECURITY_INFORMATION | sec::DACL_SECURITY_INFORMATION;
    auto sd = api_->GetNamedSecurityInfo(path, sec::SE_FILE_OBJECT, kOwnerGroupDacl);
    if (!sd) return base::fail(std::move(sd.error()));
    if (!sec::IsValidSecurityDescriptor(*sd)) return base::fail(sec::WindowsError(sec::ERROR_INVALID_SECURITY_DESCR));
    return sd;
  }

  base::Status resetChildACLs(const std::string& path) {
    auto sd = getSecurityDescriptor(path);
    if (!sd) return base::fail(base::Error::wrap("failed to get security descriptor", std::move(sd.error())));
    auto dacl = sec::GetSecurityDescriptorDacl(*sd);
    if (dacl && (!dacl->present || !dacl->dacl)) dacl = base::fail(sec::WindowsError(sec::ERROR_OBJECT_NOT_FOUND));
    if (!dacl) return base::fail(base::Error::wrap("failed to get DACL", std::move(dacl.error())));
    auto st = api_->TreeResetNamedSecurityInfo(path, sec::SE_FILE_OBJECT, sec::PROTECTED_DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, &*dacl->dacl, nullptr, false);
    if (!st) return base::fail(base::Error::wrap("TreeResetNamedSecurityInfo failed", std::move(st.error())));
    return {};
  }

  std::shared_ptr<util::commandrunner::IRunCommand> commandRunner;
  std::shared_ptr<sec::SecurityAPI> api_;
};

}  // namespace

uint32_t TranslateWin(Permission perms) {
  uint32_t mask = 0;
  for (size_t bit = 0; bit < kMasks.size(); ++bit)
    if (perms & (1u << bit)) mask |= kMasks[bit];
  return mask;
}

uint32_t Translate(Permission perms) { return TranslateWin(perms); }

std::unique_ptr<ACLsPermissionsDriver> NewACLsPermissionsDriver(
    std::shared_ptr<util::commandrunner::IRunCommand> runner, std::shared_ptr<platform::security::SecurityAPI> api) {
  return std::make_unique<aclsPermissionsDriverImpl>(std::move(runner), std::move(api));
}

}  // namespace vmcontrol::acls
