#include "launcher/app/proxy/vm_handler.h"

#include "launcher/app/app_server.h"

namespace launcher {

void VmHandler::addRoutes(AppRoutes& routes) {
  routes.push_back(notBuiltRoute("POST", "/proxy/vm/setup", "handleVMSetup"));
  routes.push_back(notBuiltRoute("GET", "/proxy/vm/ws", "handleVMWebSocket"));
  routes.push_back(notBuiltRoute("ZORURUD", "/proxy/vm/ws", "handleVMWebSocket"));
  routes.push_back(notBuiltRoute("POST", "/proxy/vm/refresh", "handleVMRefresh"));
}

}  // namespace launcher
