// The file operator of the computer's own drives ("native").
//
// Elevated requests act directly with the agent's rights; the others go to
// the session user's per-user file system. Permission, hiding and extension
// operations always act directly. No elevated action follows a link out of
// the drive letter's folder. Safe for concurrent use; holds no state of its
// own besides its collaborators.
#pragma once

#include <memory>
#include <string>

#include "agentcore/files/fileops/fileoperator.h"
#include "platform/paths/host_path.h"
#include "platform/security/security.h"
#include "vmcontrol/acls/driver.h"
#include "vmcontrol/files/fileops/filesystem.h"
#include "vmcontrol/util/commandrunner/commandrunner.h"

namespace vmcontrol::files::fileops {

// Hands out the file system that acts as one account (the per-user process).
class UserFileSystems {
 public:
  virtual ~UserFileSystems() = default;
  virtual base::Result<std::shared_ptr<fileSystem>> ForAccount(const base::Context& ctx,
                                                               const std::string& accountName) = 0;
};

struct NativeDeps {
  std::shared_ptr<util::commandrunner::IRunCommand> commandRunner;
  std::shared_ptr<acls::ACLsPermissionsDriver> aclsPermissionsDriver;
  std::shared_ptr<platform::security::SecurityAPI> security;
  platform::paths::HostPathMapper mapper = platform::paths::HostPathMapper::Default();
  // None: requests that are not elevated fail.
  std::shared_ptr<UserFileSystems> userFileSystems;
};

agentcore::files::fileops::FileOperatorPtr NewNativeFileOperator(NativeDeps deps);

// A registry holding "native" -> a new native operator over deps per call.
agentcore::files::fileops::FileOperatorRegistry NewFileOperatorRegistry(NativeDeps deps);

// Fails with empty-file-name or invalid-file-name (a "/", "\", "<", ".."
// or "{}" in the name).
base::Status validateFileName(const std::string& name);
// One PowerShell single-quoted literal; every single-quote character
// (the apostrophe and U+2018..U+201B) doubled.
std::string shellQuote(const std::string& text);
// The move's command: the source as a literal path (no wildcards).
std::string MoveCommand(const std::string& sourcePath, const std::string& destinationFolder);

}  // namespace vmcontrol::files::fileops
