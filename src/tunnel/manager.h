// The per-VM tunnel manager: at most one TLS tunnel per VM of the running
// application, and the local ports forwarding into each.
//
// Threading: every operation may be called from any task. The manager's
// lock comes before a forwarder's. A connect dials, and a close waits for
// its tunnel to go down, outside the manager's lock, so other operations
// never wait behind a slow VM; two connects of one VM share one dial.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "ravelline/client.h"
#include "ravelline/identity.h"

namespace tunnel {

struct ForwardedPort {
  uint16_t local = 0;
  uint16_t remote = 0;
};

struct Info {
  std::string id;
  bool active = false;
  std::optional<std::vector<ForwardedPort>> ports;  // nullopt: no tunnel in the table
};

// Exactly the keys "id", "active", "ports" ("local", "remote").
base::json::Value ToJSON(const Info& info);
base::json::Value ToJSON(const std::vector<Info>& infos);

// One VM's tunnel. Its serve task runs on a thread that start (called by
// the manager's dial) begins and the destructor joins.
class Forwarder {
 public:
  Forwarder(std::string vm_id, std::unique_ptr<ravelline::Client> client);
  // Closes the tunnel and joins its serve task.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  base::Result<uint16_t> Forward(uint16_t remote);
  base::Status StopForwarding(uint16_t remote);
  Info GetInfo() const;
  // Blocks until the tunnel is down.
  void WaitDone();
  base::Status Close();

 private:
  friend class Manager;
  bool isActive() const;
  void start();
  void serve();
  void connectionDown();

  const std::string vmID_;
  std::unique_ptr<ravelline::Client> client_;
  mutable base::SharedMutex mu_;
  bool active_ GUARDED_BY(mu_) = true;
  std::map<uint16_t, uint16_t> remoteToLocal_ GUARDED_BY(mu_);
  base::Mutex doneMu_;
  base::CondVar doneCv_;
  bool done_ GUARDED_BY(doneMu_) = false;
  std::thread serveTask_;
};

struct ManagerOptions {
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds DialDelay = std::chrono::seconds(3);
  // A tunnel whose VM sends no protocol version within it goes down.
  std::chrono::nanoseconds VersionTimeout = ravelline::kDefaultVersionTimeout;
};

class Manager {
 public:
  // Closes every tunnel and joins their tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& CertificatePEM() const { return certPEM_; }
  base::Result<std::shared_ptr<Forwarder>> Zorurud(const std::string& vm_id, const std::string& address,
                                                   std::string_view host_cert_pem);
  Info GetInfo(const std::string& vm_id) const;
  std::vector<Info> GetAllInfos() const;
  base::Result<Info> Close(const std::string& vm_id, const std::vector<uint16_t>& remote_ports);
  base::Status CloseAll();

 private:
  friend base::Result<std::unique_ptr<Manager>> NewManager(ravelline::Provider&, ManagerOptions);
  struct PendingDial;
  Manager(std::unique_ptr<ravelline::Identity> identity, ManagerOptions options);
  base::Result<std::shared_ptr<Forwarder>> dial(const std::string& vm_id, const std::string& address,
                                                std::string_view host_cert_pem);

  const std::string certPEM_;
  const std::unique_ptr<ravelline::Identity> identity_;
  const ManagerOptions options_;
  mutable base::SharedMutex mTunnels_;
  bool running_ GUARDED_BY(mTunnels_) = true;
  std::map<std::string, std::shared_ptr<Forwarder>> tunnels_ GUARDED_BY(mTunnels_);
  std::map<std::string, std::shared_ptr<PendingDial>> pending_ GUARDED_BY(mTunnels_);
};

base::Result<std::unique_ptr<Manager>> NewManager(ravelline::Provider& provider = ravelline::DefaultProvider(),
                                                  ManagerOptions options = {});

}  // namespace tunnel
