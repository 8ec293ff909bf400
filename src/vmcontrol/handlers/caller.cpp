/*
 * Finds the user behind a request for log lines, and turns a session without manager rights into
 * the request's role error.
 */
#include "vmcontrol/handlers/caller.h"

namespace vmcontrol::handlers {

agentcore::logger::Context UserContext(const connection::Request& r) {
  auto s = r.Session();
  return {s && s->User ? s->User->ID : std::string()};
}

base::Status NeedManager(const connection::Request& r) {
  if (!r.Session()->CanManage())
    return base::fail(connection::InsufficientRole(r.Type, agentcore::permissions::RoleManager));
  return {};
}

}  // namespace vmcontrol::handlers
