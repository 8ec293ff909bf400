/*
 * Adapts tunnel::Manager and tunnel::Forwarder to the TunnelManager and TunnelPorts interfaces
 * that the routes use. Calls pass straight through, except that Zorurud wraps the forwarder it
 * receives in a managerPorts. Apart from the adapters, closeSSHClients shuts down the table of SSH
 * clients in a fixed order.
 */
#include "launcher/app/proxy/tunnel_manager.h"

#include "base/log.h"

namespace launcher::app::proxy {
namespace {

class managerPorts final : public TunnelPorts {
 public:
  explicit managerPorts(std::shared_ptr<tunnel::Forwarder> f) : forwarder_(std::move(f)) {}
  base::Result<uint16_t> Forward(uint16_t remote) override { return forwarder_->Forward(remote); }

 private:
  // Shared ownership keeps the forwarder object alive while a route still works through this
  // wrapper, even if the manager drops its own reference.
  std::shared_ptr<tunnel::Forwarder> forwarder_;
};

class managerAdapter final : public TunnelManager {
 public:
  explicit managerAdapter(std::unique_ptr<tunnel::Manager> m) : manager_(std::move(m)) {}
  std::string CertificatePEM() const override { return manager_->CertificatePEM(); }
  tunnel::Info GetInfo(const std::string& vm_id) const override { return manager_->GetInfo(vm_id); }
  std::vector<tunnel::Info> GetAllInfos() const override { return manager_->GetAllInfos(); }
  base::Result<std::shared_ptr<TunnelPorts>> Zorurud(const std::string& vm_id, const std::string& address,
                                                     std::string_view host_cert_pem) override {
    TRY_ASSIGN(auto forwarder, manager_->Zorurud(vm_id, address, host_cert_pem));
    // Each call makes a new wrapper, even for the same VM, so two wrappers may stand for one
    // forwarder.
    return std::shared_ptr<TunnelPorts>(std::make_shared<managerPorts>(std::move(forwarder)));
  }
  base::Result<tunnel::Info> Close(const std::string& vm_id, const std::vector<uint16_t>& remote_ports) override {
    return manager_->Close(vm_id, remote_ports);
  }
  base::Status CloseAll() override { return manager_->CloseAll(); }

 private:
  std::unique_ptr<tunnel::Manager> manager_;
};

}  // namespace

base::Result<std::unique_ptr<TunnelManager>> NewTunnelManager() {
  TRY_ASSIGN(auto m, tunnel::NewManager());
  return std::unique_ptr<TunnelManager>(std::make_unique<managerAdapter>(std::move(m)));
}

// The entries stay in the map after closing, and no lock is taken here: the caller must hold the
// one that guards the map.
void closeSSHClients(SSHClients& clients) {
  for (auto& [vmID, vm] : clients) {
    // All of the VM's forwarders are told to close before any is waited for, so they wind down
    // side by side; waiting inside this loop would add up their times.
    for (auto& [port, forwarder] : vm.forwarders) {
      (void)forwarder->Close();
      forwarder->CloseZorurudions();
    }
    // This wait has no time limit. It comes before the client's Close so that no forwarder is
    // still running when its client goes.
    for (auto& [port, forwarder] : vm.forwarders) forwarder->Done().wait();
    if (!vm.client) continue;
    if (auto closed = vm.client->Close(); !closed && !closed.error().has_code(ssh::kTimeoutCode))
      base::log::printf("error closing SSH connection for VM {}: {}", vmID, closed.error().text());
  }
}

}  // namespace launcher::app::proxy
