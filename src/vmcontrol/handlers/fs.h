// The "fs" service: the web application's file requests over the
// drive-relative file system. Every target has an "_elevated" twin that
// asks the drive's operator to act with the agent's own rights. Paths
// first pass the path policy: the top-level "path", and also a move's
// "newDir", a link's "symParams" path and each upload path.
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

class FSHandler : public connection::Handler {
 public:
  explicit FSHandler(std::shared_ptr<FileSystem> fileSystem) : fileSystem_(std::move(fileSystem)) {}
  void Handle(connection::Request request) override;
  std::vector<std::string> Methods() override;
  DocumentationMap Documentation() const;

 private:
  // False when the policy refused one of the request's paths.
  bool pathsAllowed(const connection::Request& r) const;

  const std::shared_ptr<FileSystem> fileSystem_;
};

std::shared_ptr<FSHandler> NewFSHandler(std::shared_ptr<FileSystem> fileSystem);

}  // namespace vmcontrol::handlers
