/*
 * Keeps at most one live tunnel per VM and maps remote ports to local ones through it. Zorurud
 * returns the active Forwarder from the table or calls dial, and callers arriving meanwhile share
 * that dial's result through a PendingDial. A Forwarder's thread stays in serve until the client's
 * Serve returns, then connectionDown marks it inactive and wakes WaitDone. A down Forwarder stays
 * in the table until a new dial replaces it or the Manager is destroyed.
 */
#include "tunnel/manager.h"

#include <utility>

#include "base/log.h"

namespace tunnel {

base::json::Value ToJSON(const Info& info) {
  base::json::Value v = base::json::Value::object();
  v["id"] = info.id;
  v["active"] = info.active;
  // No tunnel in the table gives null, while a tunnel without forwards, or one that went down,
  // gives an empty array.
  if (!info.ports) {
    v["ports"] = nullptr;
  } else {
    auto ports = base::json::Value::array();
    for (const auto& p : *info.ports) {
      base::json::Value port = base::json::Value::object();
      port["local"] = p.local;
      port["remote"] = p.remote;
      ports.push_back(std::move(port));
    }
    v["ports"] = std::move(ports);
  }
  return v;
}

base::json::Value ToJSON(const std::vector<Info>& infos) {
  auto v = base::json::Value::array();
  for (const auto& i : infos) v.push_back(ToJSON(i));
  return v;
}

// Forwarder

Forwarder::Forwarder(std::string vm_id, std::unique_ptr<ravelline::Client> client)
    : vmID_(std::move(vm_id)), client_(std::move(client)) {}

// Closing comes first because the join waits for Serve to return. Without start there is no thread
// to join.
Forwarder::~Forwarder() {
  if (serveTask_.joinable()) {
    (void)client_->Close();  // a tunnel already down answers an error here
    serveTask_.join();
  }
}

void Forwarder::start() {
  serveTask_ = std::thread([this] { serve(); });
}

void Forwarder::serve() {
  auto result = client_->Serve();
  base::log::printf("Tunnel for {} down: {}", vmID_, result ? std::string("EOF") : result.error().text());
  connectionDown();
}

// Runs on the serve thread and takes only the forwarder's own locks, one after the other, so it
// can finish while CloseAll holds the manager's lock. active_ and the ports are cleared before
// done_ is set, so a GetInfo after WaitDone shows the tunnel down with no ports.
void Forwarder::connectionDown() {
  bool was_active;
  {
    base::WriterLock lock(mu_);
    was_active = active_;
    active_ = false;
    remoteToLocal_.clear();
  }
  if (was_active) {
    base::MutexLock lock(doneMu_);
    done_ = true;
    doneCv_.notify_all();
  }
}

bool Forwarder::isActive() const {
  base::ReaderLock lock(mu_);
  return active_;
}

// The write lock is held through the client call, so connectionDown cannot clear the map between
// the active_ check and the insert, and two calls for one remote port share a local port. With
// 8080 mapped to 50001, a second Forward(8080) answers 50001 without asking the client.
base::Result<uint16_t> Forwarder::Forward(uint16_t remote) {
  base::WriterLock lock(mu_);
  if (!active_) return base::fail("tunnel connection is down");
  if (auto it = remoteToLocal_.find(remote); it != remoteToLocal_.end()) return it->second;
  TRY_ASSIGN(uint16_t local, client_->Forward(0, remote, 0));
  remoteToLocal_[remote] = local;
  return local;
}

base::Status Forwarder::StopForwarding(uint16_t remote) {
  base::WriterLock lock(mu_);
  auto it = remoteToLocal_.find(remote);
  if (it == remoteToLocal_.end()) return {};
  uint16_t local = it->second;
  remoteToLocal_.erase(it);
  return client_->StopForwarding(local);
}

Info Forwarder::GetInfo() const {
  base::ReaderLock lock(mu_);
  Info info{vmID_, active_, std::vector<ForwardedPort>{}};
  for (const auto& [remote, local] : remoteToLocal_) info.ports->push_back({local, remote});
  return info;
}

void Forwarder::WaitDone() {
  base::MutexLock lock(doneMu_);
  doneCv_.wait(lock, [this]() REQUIRES(doneMu_) { return done_; });
}

base::Status Forwarder::Close() { return client_->Close(); }

// Manager

// One dial in progress for a VM; later connects of that VM wait for it.
struct Manager::PendingDial {
  base::Mutex mu;
  base::CondVar cv;
  bool finished GUARDED_BY(mu) = false;
  base::Result<std::shared_ptr<Forwarder>> result GUARDED_BY(mu);
};

base::Result<std::unique_ptr<Manager>> NewManager(ravelline::Provider& provider, ManagerOptions options) {
  auto identity = provider.GenRSAIdentity();
  if (!identity) return base::fail(base::Error::wrap("failed to generate client certificate", identity.error()));
  return std::unique_ptr<Manager>(new Manager(std::move(*identity), options));
}

// certPEM_ is declared before identity_, so the certificate is read while the parameter still
// holds the identity. Swapping the two fields would read through a moved-from pointer.
Manager::Manager(std::unique_ptr<ravelline::Identity> identity, ManagerOptions options)
    : certPEM_(identity->Certificate()), identity_(std::move(identity)), options_(options) {}

Manager::~Manager() {
  (void)CloseAll();  // nothing to report to at this point
  base::WriterLock lock(mTunnels_);
  auto tunnels = std::move(tunnels_);
  lock.unlock();
  tunnels.clear();  // joins each serve task
}

base::Result<std::shared_ptr<Forwarder>> Manager::Zorurud(const std::string& vm_id, const std::string& address,
                                                          std::string_view host_cert_pem) {
  std::shared_ptr<PendingDial> pending;
  bool dialer = false;
  {
    base::WriterLock lock(mTunnels_);
    if (!running_) return base::fail("Application shut down");
    if (auto it = tunnels_.find(vm_id); it != tunnels_.end() && it->second->isActive()) return it->second;
    // operator[] leaves a null slot when no dial is under way, which makes this caller the dialer.
    // The pointer is copied out because dial erases the map entry before the waiters are woken.
    auto& slot = pending_[vm_id];
    if (!slot) {
      slot = std::make_shared<PendingDial>();
      dialer = true;
    }
    pending = slot;
  }
  if (!dialer) {
    // The dial in progress decides; this connect's address and certificate are not used.
    base::log::printf("Connect to {} waits for the dial in progress", vm_id);
    base::MutexLock lock(pending->mu);
    pending->cv.wait(lock, [&]() REQUIRES(pending->mu) { return pending->finished; });
    return pending->result;
  }
  auto result = dial(vm_id, address, host_cert_pem);
  {
    base::MutexLock lock(pending->mu);
    pending->result = result;
    pending->finished = true;
  }
  pending->cv.notify_all();
  return result;
}

base::Result<std::shared_ptr<Forwarder>> Manager::dial(const std::string& vm_id, const std::string& address,
                                                       std::string_view host_cert_pem) {
  // Early failures return through here: a slot left in pending_ would hand its old result to later
  // connects of the VM instead of letting them dial again.
  auto finish = [&](base::Result<std::shared_ptr<Forwarder>> r) {
    base::WriterLock lock(mTunnels_);
    pending_.erase(vm_id);
    return r;
  };
  auto clone = identity_->Clone();
  if (auto st = clone->TrustCertificate(host_cert_pem); !st)
    return finish(base::fail(base::Error::wrap("Invalid host certificate", st.error())));
  ravelline::ClientConfig config;
  config.DialTimeout = options_.DialTimeout;
  config.DialDelay = options_.DialDelay;
  config.VersionTimeout = options_.VersionTimeout;
  auto client = clone->Dial(address, config);
  if (!client) return finish(base::fail(base::Error::wrap("Failed to establish connection", client.error())));

  // One lock spans the erase and the table insert, so a connect finds either the pending dial or
  // the new tunnel and does not start a second dial in between.
  base::WriterLock lock(mTunnels_);
  pending_.erase(vm_id);
  if (!running_) {
    // CloseAll came during the dial: the new tunnel must not outlive it.
    lock.unlock();
    (void)(*client)->Close();  // the connect fails either way
    return base::fail("Application shut down");
  }
  auto forwarder = std::make_shared<Forwarder>(vm_id, std::move(*client));
  // Started before it enters the table, so a Close that finds it has a serve thread that can end
  // its WaitDone.
  forwarder->start();
  std::shared_ptr<Forwarder> replaced = std::exchange(tunnels_[vm_id], forwarder);
  lock.unlock();
  replaced.reset();  // a down forwarder: joins its ended serve task outside the lock
  return forwarder;
}

Info Manager::GetInfo(const std::string& vm_id) const {
  base::ReaderLock lock(mTunnels_);
  if (auto it = tunnels_.find(vm_id); it != tunnels_.end()) return it->second->GetInfo();
  return Info{vm_id, false, std::nullopt};
}

std::vector<Info> Manager::GetAllInfos() const {
  base::ReaderLock lock(mTunnels_);
  std::vector<Info> out;
  for (const auto& [id, f] : tunnels_) out.push_back(f->GetInfo());
  return out;
}

// An empty port list closes the whole tunnel and waits until it is down. Otherwise the ports are
// stopped in order up to the first failure, and those before it stay stopped.
base::Result<Info> Manager::Close(const std::string& vm_id, const std::vector<uint16_t>& remote_ports) {
  // The tunnel is taken out of the table's lock: waiting for it to go down
  // must not hold up CloseAll or the connects of other VMs.
  std::shared_ptr<Forwarder> tunnel;
  {
    base::ReaderLock lock(mTunnels_);
    auto it = tunnels_.find(vm_id);
    if (it == tunnels_.end()) return Info{vm_id, false, std::nullopt};
    tunnel = it->second;
  }
  Forwarder& f = *tunnel;
  if (!remote_ports.empty()) {
    for (uint16_t port : remote_ports) TRY(f.StopForwarding(port));
    return f.GetInfo();
  }
  TRY(f.client_->Close());
  f.WaitDone();
  return f.GetInfo();
}

// Does not wait for the tunnels to go down, and leaves them in the table. running_ is cleared
// under the lock that dial takes before its insert, so a dial still under way sees it. A failed
// close does not stop the loop; the first error is reported.
base::Status Manager::CloseAll() {
  base::WriterLock lock(mTunnels_);
  running_ = false;
  std::optional<base::Error> first;
  for (auto& [id, f] : tunnels_) {
    auto st = f->client_->Close();
    if (!st && !first) first = st.error();
  }
  if (first) return base::fail(std::move(*first));
  return {};
}

}  // namespace tunnel
