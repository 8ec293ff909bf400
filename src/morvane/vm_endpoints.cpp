// VM endpoints: the rows of vm_routes.h and the proxy registration.
#include "morvane/route_exchange.h"

namespace morvane {

MORVANE_VM_ROUTES(MORVANE_DEFINE_ROUTE)

base::Result<types::ProxyRegistration> clientImpl::VMProxySetup(std::string_view vmID, const RequestOpts* opts) {
  return roundTrip<types::ProxyRegistration>(base::Context::background(), "POST",
                                             formatPath("/vm/machines/%s/proxy", {vmID}), kNoBody, opts);
}

}  // namespace morvane
