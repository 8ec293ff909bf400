#include "ravelline/client.h"

#include <atomic>
#include <map>

#include "base/log.h"
#include "base/mutex.h"
#include "ravelline/tunnel.h"

namespace ravelline {
namespace {

struct PortForwarder {
  std::shared_ptr<Listener> listener;
};

class ClientImpl final : public Client {
 public:
  ClientImpl(std::unique_ptr<Conn> conn, Logger logger, const ClientConfig& config)
      : tunnel_(std::move(conn), NewFirewall(), std::move(logger),
                TunnelSettings{false, config.MaxStaleDuration, config.PollStaleInterval,
                               config.VersionTimeout.count() > 0 ? config.VersionTimeout
                                                                 : std::chrono::nanoseconds(kDefaultVersionTimeout)}) {}

  ~ClientImpl() override {
    (void)Close();
    accept_tasks_.join_all();
  }

  base::Status Serve() override {
    auto result = tunnel_.serve();
    base::MutexLock lock(mu_);
    ended_ = true;
    for (auto& [port, f] : forwarders_) (void)f.listener->Close();
    forwarders_.clear();
    return result;
  }

  base::Result<uint16_t> Forward(uint16_t local, uint16_t remote, uint32_t timeout_ns) override {
    TRY_ASSIGN(std::shared_ptr<Listener> listener, Listener::Listen(local));
    uint16_t bound = listener->port();
    {
      base::MutexLock lock(mu_);
      if (ended_) {
        (void)listener->Close();
        return base::fail("tunnel is closed");
      }
      forwarders_[bound] = PortForwarder{listener};
    }
    accept_tasks_.spawn([this, listener, bound, remote, timeout_ns] { accept_loop(listener, bound, remote, timeout_ns); });
    return bound;
  }

  base::Status StopForwarding(uint16_t local) override {
    base::MutexLock lock(mu_);
    auto it = forwarders_.find(local);
    if (it == forwarders_.end()) return {};
    auto st = it->second.listener->Close();
    forwarders_.erase(it);
    return st;
  }

  base::Status Close() override {
    base::MutexLock lock(mu_);
    for (auto& [port, f] : forwarders_) (void)f.listener->Close();
    (void)tunnel_.sendTunnelClosingNotification(kClosingWriteLimit);
    return tunnel_.close_all();
  }

 private:
  uint32_t nextChannelID() { return cidCounter_.fetch_add(1); }

  void accept_loop(std::shared_ptr<Listener> listener, uint16_t local, uint16_t remote, uint32_t timeout_ns) {
    for (;;) {
      auto fd = listener->Accept();
      if (!fd) {
        base::log::printf("no longer forwarding local {}: {}", local, fd.error().text());
        // Only this loop's own record goes; a later Forward may hold the port now.
        base::MutexLock lock(mu_);
        if (auto it = forwarders_.find(local); it != forwarders_.end() && it->second.listener == listener)
          forwarders_.erase(it);
        return;
      }
      uint32_t id = nextChannelID();
      auto conn = std::make_shared<std::unique_ptr<LocalConn>>(std::make_unique<LocalConn>(*fd));
      tunnel_.go([this, conn, id, remote, timeout_ns] { tunnel_.forward(std::move(*conn), id, remote, timeout_ns); });
    }
  }

  Tunnel tunnel_;
  std::atomic<uint32_t> cidCounter_{0};
  base::Mutex mu_;
  std::map<uint16_t, PortForwarder> forwarders_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;            // Serve has returned
  base::TaskGroup accept_tasks_;                  // joined before tunnel_ goes
};

}  // namespace

std::unique_ptr<Client> newClient(std::unique_ptr<Conn> conn, LogLevel level, LogDestination dest,
                                  const ClientConfig& config) {
  return std::make_unique<ClientImpl>(std::move(conn), Logger{level, std::move(dest)}, config);
}

}  // namespace ravelline
