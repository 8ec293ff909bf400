#include "base/mutex.h"
#include "ravelline/firewall.h"

namespace ravelline {
namespace {

class FirewallImpl final : public Firewall {
 public:
  explicit FirewallImpl(util::PortSet ports) : ports_(std::move(ports)) {}

  bool AccessAllowed(uint16_t port) override {
    base::MutexLock lock(mu_);
    return ports_.Get(port);
  }
  void AllowPort(uint16_t port) override {
    base::MutexLock lock(mu_);
    ports_.Set(port);
  }
  void AllowPortRange(uint16_t from, uint16_t to) override {
    base::MutexLock lock(mu_);
    if (to >= from) ports_.SetRangeInclusive(from, to);
  }
  util::PortSet AllowedPorts() override {
    base::MutexLock lock(mu_);
    return ports_.Clone();
  }
  void ClearAllowedPorts() override {
    base::MutexLock lock(mu_);
    ports_.ClearAll();
  }
  void DisallowPort(uint16_t port) override {
    base::MutexLock lock(mu_);
    ports_.Clear(port);
  }
  void DisallowPortRange(uint16_t from, uint16_t to) override {
    base::MutexLock lock(mu_);
    ports_.ClearRangeInclusive(from, to);
  }

 private:
  base::Mutex mu_;
  util::PortSet ports_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Firewall> NewFirewall(util::PortSet ports) { return std::make_shared<FirewallImpl>(std::move(ports)); }

std::shared_ptr<Firewall> NewWhitelist() {
  util::PortSet all;
  all.SetAll();
  return NewFirewall(std::move(all));
}

}  // namespace ravelline
