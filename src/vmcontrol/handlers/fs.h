// The "fs" service: the web application's file requests over the
// drive-relative file system. Every target has an "_elevated" twin that
// asks the drive's operator to act with the agent's own rights. A path or
// new name holding a NUL byte is answered "invalid-path" before anything
// else; then paths pass the path policy: the top-level "path", and also a
// move's "newDir", a link's "symParams" path, each upload path and the new
// names of "rename", "create", "create_dir" and "download_file".
//
// Threading: holds no state of its own; requests run concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmcontrol/connection/connection.h"
#include "vmcontrol/handlers/documentation.h"
#include "vmcontrol/handlers/managers.h"
#include "vmcontrol/handlers/method_table.h"

namespace vmcontrol::handlers {

class FSHandler : public connection::Handler {
 public:
  explicit FSHandler(std::shared_ptr<FileSystem> fileSystem);
  void Handle(connection::Request request) override;
  std::vector<std::string> Methods() override { return methods_.Methods(); }
  DocumentationMap Documentation() const { return methods_.Documentation(); }

 private:
  std::vector<MethodRow> rows();
  // The error to answer when a path of the request is refused.
  std::optional<base::Error> refusal(const connection::Request& r) const;

  const std::shared_ptr<FileSystem> fileSystem_;
  const MethodTable methods_;
};

std::shared_ptr<FSHandler> NewFSHandler(std::shared_ptr<FileSystem> fileSystem);

}  // namespace vmcontrol::handlers
