// A file operator that does nothing: registry and drive tests only tell
// operators apart by identity.
#pragma once

#include "agentcore/files/fileops/fileoperator.h"

namespace vmcontrol::testing {

class StubOperator : public agentcore::files::fileops::FileOperator {
 public:
  using Ctx = base::Context;
  using S = const std::string&;
  static std::unexpected<base::Error> no() { return base::fail("stub"); }

  std::string AddExecutableExtension(const Ctx&, S name, bool) override { return name; }
  base::Status ApplyPermission(const Ctx&, S, bool, const agentcore::acls::ACL&, bool, bool) override { return no(); }
  base::Status ApplySystemPermissions(const Ctx&, S, bool) override { return no(); }
  base::Status Create(const Ctx&, S, S, const agentcore::files::FileMode&, bool) override { return no(); }
  base::Result<agentcore::files::File> CreateDirectory(const Ctx&, S, S, bool) override { return no(); }
  base::Status CreateSymlink(const Ctx&, S, S, bool) override { return no(); }
  base::Status Delete(const Ctx&, S, bool, bool) override { return no(); }
  base::Result<agentcore::files::FileTransferStats> DownloadFile(const Ctx&, S, S, S, S, const base::Bytes&, bool,
                                                                 bool) override {
    return no();
  }
  base::Result<agentcore::files::File> GetFile(const Ctx&, S, bool) override { return no(); }
  base::Result<std::string> HideFile(const Ctx&, S, bool) override { return no(); }
  base::Result<std::vector<agentcore::files::File>> ListDirectory(const Ctx&, S, bool, bool) override { return no(); }
  base::Status Move(const Ctx&, S, S, bool) override { return no(); }
  base::Result<base::Bytes> Read(const Ctx&, S, uint64_t, uint64_t, bool) override { return no(); }
  base::Status Rename(const Ctx&, S, S, bool) override { return no(); }
  base::Status ResetPermissions(const Ctx&, S, bool) override { return no(); }
  base::Result<agentcore::files::fileops::UploadTargets> ScanUploadTargets(const Ctx&, const std::vector<std::string>&,
                                                                           bool, bool) override {
    return no();
  }
  base::Result<std::string> UnhideFile(const Ctx&, S, bool) override { return no(); }
  base::Result<agentcore::files::TransferStats> Upload(const Ctx&, S, S, S, S, S,
                                                       base::Channel<agentcore::files::TransferStats>*, bool) override {
    return no();
  }
  base::Status Write(const Ctx&, S, const agentcore::files::FileMode&, const base::Bytes&, bool) override {
    return no();
  }
};

}  // namespace vmcontrol::testing
