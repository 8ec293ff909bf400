// The "accessDirectories" service: list, create, update and delete access
// directories, refresh their folder permissions and repair home ACLs,
// through the access-directories manager. Every request's top-level
// "driveID" and "path" first pass the path policy.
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

class AccessDirectoriesHandler : public connection::Handler {
 public:
  AccessDirectoriesHandler(std::shared_ptr<AccessDirectoriesManager> manager, std::shared_ptr<DriveManager> drives)
      : manager_(std::move(manager)), drives_(std::move(drives)) {}
  void Handle(connection::Request request) override;
  std::vector<std::string> Methods() override;
  DocumentationMap Documentation() const;

 private:
  // False when the request was answered (lookup failure or refusal).
  bool preCheck(const connection::Request& r);

  const std::shared_ptr<AccessDirectoriesManager> manager_;
  const std::shared_ptr<DriveManager> drives_;
};

}  // namespace vmcontrol::handlers
