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

namespace vmcontrol::handlers {

class DriveHandler : public connection::Handler {
 public:
  explicit DriveHandler(std::shared_ptr<DriveManager> driveManager) : driveManager_(std::move(driveManager)) {}
  void Handle(connection::Request request) override;
  std::vector<std::string> Methods() override;
  DocumentationMap Documentation() const;

 private:
  const std::shared_ptr<DriveManager> driveManager_;
};

}  // namespace vmcontrol::handlers
