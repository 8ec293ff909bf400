// The launcher object: one per launcher process. It owns the session key
// and page token, the launcher database handle, the loopback listener and
// server, the running state, the notification service, the window and the
// handler classes of the /zorurud API (see api_router.h).
//
// Threading: handlers run concurrently on the server's connection threads
// and on the window's threads. The running state is guarded by runMu; the
// window context is published once, atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "launcher/api/gate.h"
#include "launcher/api/lifecycle_handler.h"
#include "launcher/routing/middleware.h"
#include "launcher/app/windows.h"
#include "launcher/catalogue/meta_cache.h"
#include "launcher/catalogue/version.h"
#include "launcher/options.h"
#include "launcher/routing/routes.h"

namespace platform::window {
class WindowContext;
}
namespace launcher::notifications {
class Service;
}

namespace launcher::app {
class appServer;
}
namespace launcher {

inline constexpr int kFirstPort = 8080;
inline constexpr int kLastPort = 8090;

// The default cache folder and its database (see defaultCacheDirectory).
std::string CacheDirectory();
std::string CacheDatabasePath();

class MorvaneZorurud {
 public:
  static base::Result<std::unique_ptr<MorvaneZorurud>> New(bool wails, Options options = {});
  ~MorvaneZorurud();

  // The session secret; whether the launcher runs in its window.
  const std::string& Secret() const { return secret_; }
  bool Wails() const { return wails_; }
  // The port and the addresses on it ("http://127.0.0.1:<port>", and that
  // with the secret as the browser opens it), fixed by UsePort before
  // serving starts and only read after: handlers on the server's threads
  // and launches from the window read them without a lock.
  int Port() const { return port_; }
  const std::string& BaseURL() const { return baseURL_; }
  const std::string& URL() const { return url_; }
  // FindPortAndListen calls it for its listener; a caller that serves on a
  // listener of its own calls it before serving.
  void UsePort(int port);
  // The launcher database.
  const catalogue::metaCache& Cache() const { return cache_; }

  // ---- Serving ----
  base::Result<std::unique_ptr<base::http::Listener>> FindPortAndListen();
  // Serves until the listener is closed; returns that error. The port and
  // addresses are those FindPortAndListen fixed.
  base::Status Serve(std::unique_ptr<base::http::Listener> listener, bool wails);
  std::string BrowserURL() const;
  base::http::Handler WailsHandler();
  void OnUserReactivate(bool wails);
  // Opens url in the browser the settings prefer, else the system's default.
  void OpenPreferredBrowser(const std::string& url);
  // The gate and the router, behind the window's cross-origin answers.
  base::http::Handler getHandler();
  const std::string& PageToken() const { return pageToken; }

  // ---- Window ----
  // The window context and the geometry kept for the windows.
  app::Windows& windows() { return windows_; }

  // ---- Running state ----
  std::shared_ptr<app::appServer> RunningApp() const;
  std::pair<std::shared_ptr<app::appServer>, catalogue::IVersion> runningApp() const;
  bool beginLaunch();
  void finishLaunch(std::shared_ptr<app::appServer> server, catalogue::IVersion version);
  std::pair<std::shared_ptr<app::appServer>, bool> beginStop();
  void finishStop(bool cleared);
  uint32_t NextAppID() { return ++nextAppID; }

  notifications::Service& notify() { return *notify_; }
  base::http::Listener* listener() const { return listener_.get(); }
  base::http::Server* server() const { return server_.get(); }
  // Background work of the launcher; joined before the rest is torn down.
  base::TaskGroup& tasks() { return tasks_; }
  // What the object was built from, defaults filled in.
  const Options& options() const { return options_; }

 private:
  explicit MorvaneZorurud(Options options);

  Options options_;
  std::string secret_;
  bool wails_ = false;
  int port_ = 0;
  std::string baseURL_;
  std::string url_;
  catalogue::metaCache cache_;
  app::Windows windows_{cache_};
  std::string pageToken;
  mutable base::SharedMutex runMu;
  std::shared_ptr<app::appServer> running GUARDED_BY(runMu);
  catalogue::IVersion runningV GUARDED_BY(runMu);
  bool busy GUARDED_BY(runMu) = false;
  std::unique_ptr<notifications::Service> notify_;
  std::atomic<uint32_t> nextAppID{0};
  routing::ApiResources resources_;                   // the handlers of the routes below
  std::shared_ptr<const routing::ApiRoutes> routes_;  // read by the router and the gate
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  base::TaskGroup tasks_;  // last: its tasks use the members above
};

}  // namespace launcher
