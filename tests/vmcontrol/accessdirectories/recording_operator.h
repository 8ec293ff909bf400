// A file operator that records the permission calls of access directories.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vmcontrol/drives/stub_operator.h"

namespace vmcontrol::testing {

class RecordingOperator : public StubOperator {
 public:
  base::Status ApplyPermission(const Ctx&, S path, bool readOnly, const agentcore::acls::ACL& acl, bool,
                               bool) override {
    std::lock_guard l(mu);
    calls.push_back("apply " + path + (readOnly ? " ro" : "") + " owner=" + acl.Owner.ObjectName);
    return {};
  }
  base::Status ResetPermissions(const Ctx&, S path, bool) override {
    std::lock_guard l(mu);
    calls.push_back("reset " + path);
    return {};
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }

 private:
  std::mutex mu;
  std::vector<std::string> calls;
};

}  // namespace vmcontrol::testing
