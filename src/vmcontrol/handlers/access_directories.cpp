/*
 * Answers requests about access directories: Handle runs preCheck first, and only what that lets
 * through reaches the method table. preCheck reads a drive id and path from the payload, looks up
 * the drive and asks the path policy, answering a refusal on the spot. The table's rows then hand
 * their decoded parameters to the manager. All rows share one permission, and each except the
 * listing also demands the manager role before it logs or changes anything.
 */
#include "vmcontrol/handlers/access_directories.h"

#include "agentcore/logger/logger.h"
#include "vmcontrol/handlers/caller.h"
#include "vmcontrol/policy/policy.h"

namespace vmcontrol::handlers {
namespace {

using base::msgpack::Value;
using connection::Request;
namespace perms = agentcore::permissions;

}  // namespace

// Runs while the object is still being constructed, so the lambdas just capture this and use
// manager_ once a request arrives.
std::vector<MethodRow> AccessDirectoriesHandler::rows() {
  using accessdirectories::AccessDirectory;
  constexpr perms::Permission kDirectories = perms::PermAccessDirectories;
  const Value directory = Sample(AccessDirectory{});
  return {
      Method<ListAccessDirectoryParams>("list", kDirectories, Value::array({directory}), [this](auto&, auto& p) {
        return manager_->GetAccessDirectories(p);
      }),
      Method<CreateAccessDirectoryParams>(
          "create", kDirectories, directory, [this](auto& r, auto& p) -> base::Result<AccessDirectory> {
            TRY(NeedManager(r));
            LogInfo(r, "Creating access directory {}", p.Name);
            return manager_->CreateAccessDirectory(p);
          }),
      Method<UpdateAccessDirectoryParams>(
          "update", kDirectories, directory, [this](auto& r, auto& p) -> base::Result<AccessDirectory> {
            TRY(NeedManager(r));
            LogInfo(r, "Updating access directory {}", p.AccessDirectoryID);
            return manager_->UpdateAccessDirectory(p);
          }),
      Method<DeleteAccessDirectoryParams>(
          "delete", kDirectories, Value::nil(), [this](auto& r, auto& p) -> base::Status {
            TRY(NeedManager(r));
            LogInfo(r, "Deleting access directory {}", p.AccessDirectoryID);
            return manager_->DeleteAccessDirectory(p);
          }),
      Method<RefreshPermissionsParams>(
          "refreshPermissions", kDirectories, Value::nil(), [this](auto& r, auto& p) -> base::Status {
            TRY(NeedManager(r));
            // A drive id limits the refresh to that drive; an empty one selects the manager's
            // refresh of everything, which takes no parameters.
            if (!p.DriveID.empty()) {
              LogInfo(r, "Refreshing permissions for drive {}", p.DriveID);
              return manager_->RefreshPermissions(p);
            }
            LogInfo(r, "Refreshing permissions for all Access Directories {}", p.DriveID);
            return manager_->RefreshAllPermissions();
          }),
      Method("fixAccessDirectories", kDirectories, Value::nil(), [this](const Request& r) -> base::Status {
        TRY(NeedManager(r));
        LogInfo(r, "Fixing access directories");
        return manager_->FixAccessDirectories();
      }),
  };
}

bool AccessDirectoriesHandler::preCheck(const Request& r) {
  // Decoded here just for the drive id and path; the row works on its own parameter type later.
  FileParams fp;
  if (!r.GetConn()->GetCodecHandle().Decode(r.Payload, fp)) return true;
  auto drive = drives_->GetDriveByID(fp.DriveID);
  if (!drive) {
    r.Error(drive.error());
    return false;
  }
  // The request's target is passed too, so the verdict can depend on the operation as well as on
  // the place.
  if (!policy::CheckPermissionForAccessDirectories(fp.DriveID, fp.Path, **drive, r.Type.Target)) {
    r.Error(connection::RestrictedAction(r.Type));
    return false;
  }
  return true;
}

void AccessDirectoriesHandler::Handle(Request r) {
  if (preCheck(r)) methods_.Handle(r);
}

}  // namespace vmcontrol::handlers
