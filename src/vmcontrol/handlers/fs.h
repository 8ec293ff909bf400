// The "fs" service: the web application's file requests over the
// drive-relative file system. Every target has an "_elevated" twin that
// asks the drive's operator to act with the agent's own rights. A path or
// new name holding a NUL byte or bytes that are not UTF-8 is answered
// "invalid-path" before anything else; then paths pass the path policy:
// the top-level "path", and also a move's "newDir", a link's "symParams"
// path, each upload path and the new names of "rename", "create",
// "create_dir" and "download_file", first as written, then (with a path
// resolver) as each leads on the computer, links followed as the target's
// call follows them.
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
#include "vmcontrol/policy/policy.h"

namespace vmcontrol::handlers {

class FSHandler : public connection::Handler {
 public:
  // Without a resolver only the text of paths is checked.
  explicit FSHandler(std::shared_ptr<FileSystem> fileSystem, std::shared_ptr<policy::PathResolver> resolver = nullptr);
  void Handle(connection::Request request) override;
  std::vector<std::string> Methods() override { return methods_.Methods(); }
  DocumentationMap Documentation() const { return methods_.Documentation(); }

 private:
  std::vector<MethodRow> rows();
  // The error to answer when a path of the request is refused.
  std::optional<base::Error> refusal(const connection::Request& r) const;

  const std::shared_ptr<FileSystem> fileSystem_;
  const std::shared_ptr<policy::PathResolver> resolver_;
  const MethodTable methods_;
};

std::shared_ptr<FSHandler> NewFSHandler(std::shared_ptr<FileSystem> fileSystem,
                                        std::shared_ptr<policy::PathResolver> resolver = nullptr);

}  // namespace vmcontrol::handlers
