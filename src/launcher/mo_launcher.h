// The launcher object: one per launcher process. It owns the session key
// and page token, the launcher database handle, the loopback listener and
// server, the running state, the notification service and the window
// context, and every /zorurud handler is one of its methods.
//
// Threading: handlers run concurrently on the server's connection threads
// and on the window's threads. The running state is guarded by runMu; the
// window context is published once, atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/tasks.h"
#include "launcher/meta_cache.h"
#include "launcher/options.h"
#include "launcher/version.h"

namespace platform::window {
class WindowContext;
}
namespace notifications {
class Service;
}

namespace launcher {

class appServer;
class mfaHandoff;
struct ApiRoute;
using ApiRoutes = std::vector<ApiRoute>;

inline constexpr int kFirstPort = 8080;
inline constexpr int kLastPort = 8090;

// The default cache folder and its database (see defaultCacheDirectory).
std::string CacheDirectory();
std::string CacheDatabasePath();

class MorvaneZorurud {
 public:
  static base::Result<std::unique_ptr<MorvaneZorurud>> New(bool wails, Options options = {});
  ~MorvaneZorurud();

  std::string Secret;
  std::string BaseURL;
  std::string URL;
  bool Wails = false;
  int Port = 0;
  metaCache Cache;

  // ---- Serving ----
  base::Result<std::unique_ptr<base::http::Listener>> FindPortAndListen();
  // Serves until the listener is closed; returns that error.
  base::Status Serve(std::unique_ptr<base::http::Listener> listener, bool wails);
  std::string BrowserURL() const;
  base::http::Handler WailsHandler();
  void OnUserReactivate(bool wails);
  // Opens url in the browser the settings prefer, else the system's default.
  void OpenPreferredBrowser(const std::string& url);
  base::http::Handler getHandler();
  base::http::Handler router();
  base::http::Handler gate(base::http::Handler next);
  static base::http::Handler localHostOnly(base::http::Handler next);

  // ---- Session gate ----
  bool authorised(const base::http::Request& r) const;
  bool secretMatches(std::string_view text) const;
  base::http::Cookie sessionCookie() const;
  void serveUnauthorizedPage(base::http::ResponseWriter& w, base::http::Request& r);
  struct noticePageData {
    bool Opened = false;
    std::string Token;
    std::string Shortcut;
    std::string Version;
    std::string Host;
  };
  void writeNoticePage(base::http::ResponseWriter& w, base::http::Request& r, int status, noticePageData data);
  const std::string& PageToken() const { return pageToken; }

  // ---- Window ----
  void SetContext(std::shared_ptr<platform::window::WindowContext> ctx);
  std::shared_ptr<platform::window::WindowContext> Context() const;

  // Window geometry (window_geometry.cpp): silently nothing without a window.
  void RestoreLauncherWindow();
  void ApplyAppWindowGeometry();
  void RememberLauncherWindow();
  void RememberAppWindow();
  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  std::optional<Geometry> currentWindowGeometry();
  void placeWindow(std::string_view name, int x, int y, int w, int h, bool position_given);
  std::optional<std::pair<int, int>> currentScreenSize();

  // ---- Running state ----
  std::shared_ptr<appServer> RunningApp() const;
  std::pair<std::shared_ptr<appServer>, IVersion> runningApp() const;
  bool beginLaunch();
  void finishLaunch(std::shared_ptr<appServer> server, IVersion version);
  std::pair<std::shared_ptr<appServer>, bool> beginStop();
  void finishStop(bool cleared);
  uint32_t NextAppID() { return ++nextAppID; }

  // ---- Route handlers ----
  using W = base::http::ResponseWriter;
  using R = base::http::Request;
  void getApps(W& w, R& r);
  void newApp(W& w, R& r);
  void deleteApp(W& w, R& r);
  void getDeployments(W& w, R& r);
  void newDeployment(W& w, R& r);
  void setPreferredApplicationVersion(W& w, R& r);
  void deleteDeployment(W& w, R& r);
  void getDeploymentReachability(W& w, R& r);
  void getActive(W& w, R& r);
  void launchApp(W& w, R& r);
  void killActive(W& w, R& r);
  void bypassCORS(W& w, R& r);
  void getSettings(W& w, R& r);
  void updateSettings(W& w, R& r);
  void beforeStop(W& w, R& r);
  void stop(W& w, R& r);
  void showWindow(W& w, R& r);
  void openBrowser(W& w, R& r);
  void getMetadata(W& w, R& r);
  void webSocket(W& w, R& r);
  void MFASetup(W& w, R& r);
  void MFAComplete(W& w, R& r);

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
  std::shared_ptr<const ApiRoutes> routes_;  // read by the router and the gate
  std::string pageToken;
  mutable std::shared_mutex runMu;
  std::shared_ptr<appServer> running;  // guarded by runMu
  IVersion runningV;                   // guarded by runMu
  bool busy = false;                   // guarded by runMu
  std::unique_ptr<notifications::Service> notify_;
  std::atomic<uint32_t> nextAppID{0};
  std::shared_ptr<mfaHandoff> mfaReplies;
  std::atomic<std::shared_ptr<platform::window::WindowContext>> context_;
  std::unique_ptr<base::http::Listener> listener_;
  std::unique_ptr<base::http::Server> server_;
  base::TaskGroup tasks_;  // last: its tasks use the members above
};

// The value under which in-process requests carry their mark.
inline constexpr const char* kInProcessKey = "launcher.inProcessKey";
bool isInProcess(const base::http::Request& r);
// Ends the process after flushing the log and standard streams.
[[noreturn]] void exitProcess(int code);
base::http::Handler inProcess(base::http::Handler next);

// Tests of the cookie rules.
bool cookieRequestAllowed(const base::http::Request& r);
bool sameOriginBrowserRequest(const base::http::Request& r);
bool applicationPrivate(std::string_view cleaned_path);
std::string redactedURI(const base::http::Request& r);
base::http::Handler loggingMiddleware(base::http::Handler next);
base::http::Handler webviewCORS(base::http::Handler next);
base::http::Handler routeLogger(std::string name, base::http::Handler next);

}  // namespace launcher
