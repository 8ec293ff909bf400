/*
 * Passes requests for the notification socket to the notification service, which upgrades and
 * registers the connection; a failure is answered with 507 and its error text.
 */
#include "launcher/api/listen_handler.h"

#include "launcher/notifications/notifications.h"
#include "launcher/routing/reply.h"

namespace launcher::api {

using routing::ApiRoutes;
using routing::bareReply;
using routing::route;

void ListenHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(route({}, "/zorurud/listen", this, &ListenHandler::webSocket));
}

void ListenHandler::webSocket(W& w, R& r) {
  if (auto st = service_.UpgradeAndRegister(w, r); !st) bareReply(w, 507, st.error().text());
}

}  // namespace launcher::api
