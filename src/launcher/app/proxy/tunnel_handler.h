// The run's tunnels to its VMs (/proxy/tunnel/...): the client certificate,
// connects to a given endpoint or to the one the backend assigns, forwarded
// ports, reports and closes; at the run's stop, the per-VM SSH forwarders
// and clients, then every tunnel.
//
// Threading: the handlers run concurrently on their requests' tasks; the
// manager has locks of its own, and sshMutex guards the SSH table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "launcher/app/app_routes.h"
#include "launcher/app/proxy/tunnel_manager.h"

namespace launcher::app::proxy {

class TunnelHandler : public AppResource {
 public:
  explicit TunnelHandler(std::shared_ptr<TunnelManager> manager) : tunManager_(std::move(manager)) {}
  void addRoutes(AppRoutes& routes) override;
  void stop() override;

  void handleGetTunnelCert(W& w, R& r);
  void handleGetTunnelInfo(W& w, R& r);
  void handleTunnelZorurud(W& w, R& r);
  void handleTunnelDirect(W& w, R& r);
  void handleTunnelClose(W& w, R& r);

  base::Mutex sshMutex;
  SSHClients sshClients GUARDED_BY(sshMutex);  // nothing fills it yet

 private:
  void tunnelCommon(W& w, const std::string& vm_id, const std::string& address, const std::string& cert_pem,
                    const std::vector<uint16_t>& ports);

  const std::shared_ptr<TunnelManager> tunManager_;
};

}  // namespace launcher::app::proxy
