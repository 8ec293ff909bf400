// The run's tunnel manager as the tunnel routes use it, and the per-VM SSH
// clients with their port forwarders that the run closes at its stop.
//
// Threading: a manager may be called from any task; it has locks of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/channel_client.h"
#include "ssh/forwarder.h"
#include "tunnel/manager.h"

namespace launcher::app::proxy {

// One VM's tunnel as the routes forward its ports.
class TunnelPorts {
 public:
  virtual ~TunnelPorts() = default;
  // The local port forwarding to remote; the same one again for a port
  // already forwarded.
  virtual base::Result<uint16_t> Forward(uint16_t remote) = 0;
};

// The run's tunnel manager as the routes use it.
class TunnelManager {
 public:
  virtual ~TunnelManager() = default;
  virtual std::string CertificatePEM() const = 0;
  virtual tunnel::Info GetInfo(const std::string& vm_id) const = 0;
  virtual std::vector<tunnel::Info> GetAllInfos() const = 0;
  virtual base::Result<std::shared_ptr<TunnelPorts>> Zorurud(const std::string& vm_id, const std::string& address,
                                                             std::string_view host_cert_pem) = 0;
  virtual base::Result<tunnel::Info> Close(const std::string& vm_id, const std::vector<uint16_t>& remote_ports) = 0;
  virtual base::Status CloseAll() = 0;
};

// Makes a run's manager with a fresh client identity.
using TunnelManagerFactory = std::function<base::Result<std::unique_ptr<TunnelManager>>()>;
// Over tunnel::Manager with its default dial limits.
base::Result<std::unique_ptr<TunnelManager>> NewTunnelManager();

// A VM's SSH client and its port forwarders by local port.
struct VMSSHClient {
  std::shared_ptr<ssh::ChannelClient> client;
  std::map<int64_t, std::unique_ptr<ssh::PortForwarder>> forwarders;
};
using SSHClients = std::map<std::string, VMSSHClient>;
// For each VM: closes every forwarder and its pairs, waits until each is
// done, then closes the client (a failure other than a time-out is logged).
void closeSSHClients(SSHClients& clients);

}  // namespace launcher::app::proxy
