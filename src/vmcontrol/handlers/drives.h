// The "drives" service: list, create, attach, detach and resize drives,
// ask whether one is mounted, its usage and a benchmark, through the drive
// manager. Changes need the manager role.
//
// Threading: holds no state of its own; requests run concurrently.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vmcontrol/connection/connection.h"
#include "vmcontrol/handlers/documentation.h"
#include "vmcontrol/handlers/managers.h"
#include "vmcontrol/handlers/method_table.h"

namespace vmcontrol::handlers {

class DriveHandler : public connection::Handler {
 public:
  explicit DriveHandler(std::shared_ptr<DriveManager> driveManager);
  void Handle(connection::Request request) override { methods_.Handle(request); }
  std::vector<std::string> Methods() override { return methods_.Methods(); }
  // No request reaches it: the service has no "documentation" target.
  DocumentationMap Documentation() const { return methods_.Documentation(); }

 private:
  std::vector<MethodRow> rows();
  // Creates (initialized false) or attaches (true) the drive of p.
  base::Result<drives::Drive> attach(const connection::Request& r, AttachDriveParams& p, bool initialized);

  const std::shared_ptr<DriveManager> driveManager_;
  const MethodTable methods_;
};

}  // namespace vmcontrol::handlers
