// The infrastructure calls outside the families of infra_routes.h.
#include "morvane/route_exchange.h"

namespace morvane {

MORVANE_INFRA_OTHER_ROUTES(MORVANE_DEFINE_ROUTE)

}  // namespace morvane
