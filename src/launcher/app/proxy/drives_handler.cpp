#include "launcher/app/proxy/drives_handler.h"

#include "launcher/app/app_server.h"

namespace launcher {

void DrivesHandler::addRoutes(AppRoutes& routes) {
  routes.push_back(notBuiltRoute("GET", "/proxy/drives/providers", "ListStorageProviders"));
  auto vm_required = [this](W& w, R&) {
    if (!run_.hasLocalVM()) noLocalVM(w);
  };
  routes.push_back({"GET", "/proxy/drives", false, vm_required});
  routes.push_back({"GET", "/proxy/drive/mounted", false, vm_required});
  routes.push_back({"POST", "/proxy/drive", false, vm_required});
  routes.push_back({"DELETE", "/proxy/drive", false, vm_required});
}

}  // namespace launcher
