/*
 * Writes launcher events as JSON text to a socket list guarded by one mutex. Registration reports
 * success without adding to the list, so sending and closing loop over nothing.
 */
#include "launcher/notifications/notifications.h"

#include <vector>

#include "base/mutex.h"
#include "base/websocket.h"

namespace launcher::notifications {
namespace {

class serviceImpl : public Service {
 public:
  void CloseZorurudions() override {
    base::MutexLock lock(mu_);
    for (auto& s : sockets_) s->abort();
  }

  base::Status Emit(const Notification& n) override {
    // Encoded once and outside the lock; each socket gets the same text.
    std::string text = base::json::encode_text(n);
    base::MutexLock lock(mu_);
    // A failed write is ignored so the remaining sockets are still reached.
    for (auto& s : sockets_) (void)s->write({false, text});
    return {};
  }

  base::Status UpgradeAndRegister(base::http::ResponseWriter&, base::http::Request&) override { return {}; }

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<base::http::WebSocket>> sockets_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Service> NewService() { return std::make_unique<serviceImpl>(); }

}  // namespace launcher::notifications
