// External SFTP servers and batch jobs: the rows of sftp_routes.h.
#include "morvane/route_exchange.h"

namespace morvane {

MORVANE_SFTP_ROUTES(MORVANE_DEFINE_ROUTE)
MORVANE_BATCH_ROUTES(MORVANE_DEFINE_ROUTE)

}  // namespace morvane
