// Applies the agent's ACL to a folder as a Windows DACL, through the
// security seam of platform/security.
//
// Threading: no state is shared; two SetACL calls on one path interleave
// their read-merge-write steps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agentcore/acls/acls.h"
#include "base/error.h"
#include "platform/security/security.h"
#include "vmcontrol/util/commandrunner/commandrunner.h"

namespace vmcontrol::acls {

class ACLsPermissionsDriver {
 public:
  virtual ~ACLsPermissionsDriver() = default;
  // Gives the folder back to SYSTEM alone and to inheritance from its parent.
  virtual base::Status RemoveACL(const std::string& path, bool flag) = 0;
  // Makes the folder's DACL say what acl says (SYSTEM and Administrators,
  // the owner, then each user and group entry), protected from the parent,
  // then resets the folder's children to inherit from it. An ACL without an
  // owner is refused and nothing is changed.
  virtual base::Status SetACL(const std::string& path, const agentcore::acls::ACL* acl, bool flag) = 0;
};

// runner is kept for the driver's family of operations; neither runs a command.
std::unique_ptr<ACLsPermissionsDriver> NewACLsPermissionsDriver(
    std::shared_ptr<util::commandrunner::IRunCommand> runner, std::shared_ptr<platform::security::SecurityAPI> api);

// The Windows access mask of the permission bits: the OR of each set bit's mask.
uint32_t Translate(agentcore::acls::Permission perms);
uint32_t TranslateWin(agentcore::acls::Permission perms);

}  // namespace vmcontrol::acls
