#include "launcher/app/proxy/tunnel_handler.h"

#include "launcher/app/app_server.h"

namespace launcher {

void TunnelHandler::addRoutes(AppRoutes& routes) {
  routes.push_back(notBuiltRoute("GET", "/proxy/tunnel/certificate", "handleGetTunnelCert"));
  routes.push_back(notBuiltRoute("GET", "/proxy/tunnel/info", "handleGetTunnelInfo", true));
  routes.push_back(notBuiltRoute("GET", "/proxy/tunnel/info", "handleGetTunnelInfo"));
  routes.push_back(notBuiltRoute("POST", "/proxy/tunnel/forward", "handleTunnelZorurud"));
  routes.push_back(notBuiltRoute("POST", "/proxy/tunnel/direct", "handleTunnelDirect"));
  routes.push_back(notBuiltRoute("POST", "/proxy/tunnel/stop", "handleTunnelClose"));
}

}  // namespace launcher
