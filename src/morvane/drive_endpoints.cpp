// VM drives and transfers: the rows of drive_routes.h.
#include "morvane/route_exchange.h"

namespace morvane {

MORVANE_DRIVE_ROUTES(MORVANE_DEFINE_ROUTE)

}  // namespace morvane
