/*
 * Answers drive requests by a table: each row joins a target name to the permission bits, a sample
 * reply and a lambda that calls the drive manager. The constructor builds the table once, and
 * requests are then dispatched through it. Targets that change a drive check the caller with
 * NeedManager before they log or act, while "list", "status", "usage" and "benchmark" go straight
 * to the manager.
 */
#include "vmcontrol/handlers/drives.h"

#include <map>

#include "agentcore/logger/logger.h"
#include "vmcontrol/handlers/caller.h"

namespace vmcontrol::handlers {
namespace {

using base::msgpack::Value;
using connection::Request;
namespace perms = agentcore::permissions;

using TextMap = std::map<std::string, std::string>;

}  // namespace

// The lambdas from rows() keep this handler's address, so a copied table would still call the
// original object.
DriveHandler::DriveHandler(std::shared_ptr<DriveManager> driveManager)
    : driveManager_(std::move(driveManager)), methods_(rows(), MethodTable::DocumentationTarget::kNotAnswered) {}

std::vector<MethodRow> DriveHandler::rows() {
  constexpr perms::Permission kDrives = perms::PermDrives;
  const Value drive = Sample(drives::Drive{});
  return {
      Method("list", kDrives, Value::array({drive}), [this](const Request&) { return driveManager_->GetDrives(); }),
      Method<AttachDriveParams>("create", kDrives, drive, [this](auto& r, auto& p) { return attach(r, p, false); }),
      Method<AttachDriveParams>("attach", kDrives, drive, [this](auto& r, auto& p) { return attach(r, p, true); }),
      Method<DetachDriveParams>("detach", kDrives, Value::nil(), [this](auto& r, auto& p) -> base::Result<TextMap> {
        TRY(NeedManager(r));
        LogInfo(r, "Detaching drive: {}", p.ID);
        TRY(driveManager_->DetachDrive(p));
        return TextMap{{"Content", "Drive detached"}};
      }),
      Method<AttachDriveParams>("resize", kDrives, Value::nil(), [this](auto& r, auto& p) -> base::Status {
        TRY(NeedManager(r));
        LogInfo(r, "Resizing drive: {}", p.Name);
        return driveManager_->ResizeDrive(p);
      }),
      Method<DetachDriveParams>(
          "status", kDrives, Sample(TextMap{{"Mounted", ""}}), [this](auto&, auto& p) -> base::Result<TextMap> {
            // The reply carries the state as text, so a mounted drive gives {"Mounted": "true"},
            // not a boolean.
            return TextMap{{"Mounted", driveManager_->DriveAttached(p) ? "true" : "false"}};
          }),
      Method<DetachDriveParams>(
          "usage", kDrives, Sample(std::map<std::string, drives::DriveStats>{{"<drive-id>", {}}}),
          [this](auto&, auto& p) -> base::Result<Value> {
            auto usages = driveManager_->GetDriveUsages(p);
            // A null result becomes nil; otherwise Sample turns the live data, not an example,
            // into a MessagePack value.
            return usages ? Sample(*usages) : Value::nil();
          }),
      // Listed and documented, but answered as an unknown target.
      Unserved<DetachDriveParams>("trim", Value::nil()),
      Method<DetachDriveParams>("benchmark", kDrives, Value::map({}), [this](auto&, auto& p) -> base::Result<Value> {
        auto results = driveManager_->BenchmarkDrive(p);
        return results ? Sample(*results) : Value::nil();
      }),
  };
}

base::Result<drives::Drive> DriveHandler::attach(const Request& r, AttachDriveParams& p, bool initialized) {
  TRY(NeedManager(r));
  if (initialized) LogInfo(r, "Attaching drive: {} (ID:{})", p.Name, p.ID);
  else LogInfo(r, "Creating drive: {}", p.Name);
  // The target name decides this flag, overwriting whatever p held: "create" gives false, "attach"
  // true. It must be set before AttachDrive reads p.
  p.Initialized = initialized;
  TRY_ASSIGN(DrivePtr drive, driveManager_->AttachDrive(p));
  return *drive;
}

}  // namespace vmcontrol::handlers
