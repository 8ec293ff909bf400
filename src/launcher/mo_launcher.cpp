/*
 * Builds the launcher object, finds its port, serves its API and tracks the one app that may run
 * at a time. New prepares secrets, default options, the database and the routes; FindPortAndListen
 * then fixes the port and addresses, and Serve blocks on the listener it is given. Requests from
 * the network and from the window share the same gate and router but enter through different outer
 * layers. Launches and stops claim the running state with a begin call and must release it with
 * the matching finish call.
 */
#include "launcher/mo_launcher.h"

#include <filesystem>
#include <iostream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/api_router.h"
#include "launcher/browser.h"
#include "launcher/catalogue/settings.h"
#include "launcher/catalogue/startup_tasks.h"
#include "launcher/notifications/notifications.h"
#include "platform/paths/paths.h"
#include "platform/window/window_context.h"
#include "users/cloud/transport.h"

namespace launcher {

using api::SessionGate;
using api::startMFAWindowProcess;
using app::appServer;
using base::Error;
using catalogue::IVersion;
using catalogue::openLauncherDatabaseWith;
using catalogue::startBackgroundTasks;
using routing::inProcess;
using routing::localHostOnly;
using routing::webviewCORS;

std::string defaultCacheDirectory() {
  std::filesystem::path base = platform::paths::LocalAppData();
  return (base / "com.quillonlabs" / "Morvane Zorurud").string();
}

std::string CacheDirectory() { return defaultCacheDirectory(); }

std::string CacheDatabasePath() { return (std::filesystem::path(CacheDirectory()) / "cache.db").string(); }

namespace {

std::shared_ptr<base::http::Client> clientWithTimeout(std::chrono::seconds timeout) {
  base::http::ClientOptions o;
  o.timeout = timeout;
  return std::make_shared<base::http::Client>(o);
}

}  // namespace

MorvaneZorurud::MorvaneZorurud(Options options) : options_(std::move(options)) {}
MorvaneZorurud::~MorvaneZorurud() = default;

base::Result<std::unique_ptr<MorvaneZorurud>> MorvaneZorurud::New(bool wails, Options options) {
  auto secret = base::random_bytes(32);
  if (!secret) return base::fail(Error::wrap("generating the session secret", secret.error()));
  auto token = base::random_bytes(32);
  if (!token) return base::fail(Error::wrap("generating the page token", token.error()));
  // Defaults are filled in before the options move into the object, so options() later shows the
  // values in use.
  if (options.cache_directory.empty()) options.cache_directory = defaultCacheDirectory();
  if (!options.deployment_info_client) options.deployment_info_client = clientWithTimeout(std::chrono::seconds(10));
  if (!options.reachability_client) options.reachability_client = clientWithTimeout(std::chrono::seconds(10));
  if (!options.open_mfa_window) {
    // The launcher arrives as an argument because no object exists yet to capture.
    options.open_mfa_window = [](MorvaneZorurud& z, const std::string& address) {
      return startMFAWindowProcess(z.windows().Context(), z.tasks(), address);
    };
  }
  if (!options.sign_in) {
    // Storage sign-in is one feature among many: faulty provider settings
    // leave it out, they do not keep the launcher from starting.
    if (auto providers = oauth::LoadProviders()) {
      options.sign_in = std::make_shared<oauth::SignIn>(std::make_shared<oauth::Flows>(std::move(*providers)),
                                                        users::cloud::newProviderHTTPClient({}));
    } else {
      options.sign_in = oauth::SignIn::Unavailable(providers.error());
      base::log::printf("Storage sign-in is unavailable: {}", providers.error().text());
    }
  }
  const std::string dir = options.cache_directory;
  // A folder that exists keeps its mode: the user may have narrowed it.
  if (auto made = base::make_directories(dir, 0755); !made) {
    return base::fail(Error::wrap(fmt::format("creating the launcher cache directory {}", dir), made.error()));
  }
  base::log::printf("Wails: {}", wails ? "true" : "false");
  auto cache = openLauncherDatabaseWith((std::filesystem::path(dir) / "cache.db").string(), std::chrono::seconds(10),
                                        3, std::chrono::seconds(1));
  if (!cache) return base::fail(cache.error());

  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<MorvaneZorurud> m(new MorvaneZorurud(std::move(options)));
  m->cache_ = *cache;
  // The clock has to be set before the background tasks start, because they work on a copy of the
  // handle and would miss a later change.
  m->cache_.Clock = m->options_.now;
  m->cache_.tidyBundleFolder();
  startBackgroundTasks(m->cache_, m->tasks());
  m->secret_ = base::base64url_encode(*secret);
  m->pageToken = base::base64url_encode(*token);
  m->notify_ = notifications::NewService();
  m->wails_ = wails;
  m->resources_ = apiResources(*m);
  // The routes are built from the member, so the handlers live as long as the launcher that serves
  // them.
  m->routes_ = apiRoutes(m->resources_);
  return m;
}

// Tries the preferred port first and then each port from 8080 to 8090. The listener is returned
// open, so the port stays taken between finding it and serving on it.
base::Result<std::unique_ptr<base::http::Listener>> MorvaneZorurud::FindPortAndListen() {
  auto settings = cache_.getSettings();
  // Unreadable settings cost only the preference; the scan below still runs.
  if (!settings) {
    base::log::printf("Failed to read settings from database for preferred port to serve on: {}",
                      settings.error().text());
  } else if (settings->ApplicationPort >= kFirstPort && settings->ApplicationPort <= kLastPort) {
    auto l = base::http::Listener::listen("127.0.0.1", static_cast<uint16_t>(settings->ApplicationPort));
    if (l) {
      UsePort(static_cast<int>(settings->ApplicationPort));
      return l;
    }
  }
  for (int p = kFirstPort; p <= kLastPort; ++p) {
    auto l = base::http::Listener::listen("127.0.0.1", static_cast<uint16_t>(p));
    if (l) {
      UsePort(p);
      return l;
    }
  }
  return base::fail(fmt::format("could not find a free port from {} to {}", kFirstPort, kLastPort));
}

// Needs the session secret in place, as url_ carries it, and sets port_ first because BrowserURL
// reads it.
void MorvaneZorurud::UsePort(int port) {
  port_ = port;
  baseURL_ = fmt::format("http://127.0.0.1:{}", port_);
  url_ = BrowserURL();
}

std::string MorvaneZorurud::BrowserURL() const {
  return fmt::format("http://127.0.0.1:{}/?secret={}", port_, base::http::query_escape(secret_));
}

base::Status MorvaneZorurud::Serve(std::unique_ptr<base::http::Listener> listener, bool wails) {
  // Stored before serving starts, so that listener() can hand it to whoever closes it to end
  // serve.
  listener_ = std::move(listener);
  std::cout << "BaseURL: " << baseURL_ << "\n" << std::flush;
  // The browser may be opened before serve runs: the socket is already listening, so an early
  // connection waits to be accepted.
  OnUserReactivate(wails);
  // Only this network path checks the Host header; WailsHandler marks its requests as in-process
  // instead.
  server_ = std::make_unique<base::http::Server>(localHostOnly(getHandler()));
  return server_->serve(*listener_);
}

void MorvaneZorurud::OnUserReactivate(bool wails) {
  if (wails) {
    std::cout << "Listening at " << baseURL_ << "\n" << std::flush;
    return;
  }
  OpenPreferredBrowser(url_);
}

base::http::Handler MorvaneZorurud::WailsHandler() { return inProcess(getHandler()); }

base::http::Handler MorvaneZorurud::getHandler() {
  // The cross-origin layer is outermost, so its headers are set before the gate answers and
  // refusals carry them as well.
  return webviewCORS(SessionGate(secret_, pageToken, routes_).wrap(apiRouter(*this, routes_)));
}

void MorvaneZorurud::OpenPreferredBrowser(const std::string& url) {
  LinuxBrowserSystem system;
  auto settings = cache_.getSettings();
  // A failed read is passed on as an error, leaving the choice of browser to
  // openPreferredBrowserWith.
  base::Result<base::json::Value> preferred =
      settings ? base::Result<base::json::Value>(settings->PreferredBrowser) : base::fail(settings.error());
  openPreferredBrowserWith(preferred, baseURL_, url, system);
}

// ---- Running state ----

std::shared_ptr<appServer> MorvaneZorurud::RunningApp() const {
  base::ReaderLock lock(runMu);
  return running;
}

// Both values are copied under one lock, so the version belongs to the server returned. It means
// something only when that server is not null, since finishStop leaves it unchanged.
std::pair<std::shared_ptr<appServer>, IVersion> MorvaneZorurud::runningApp() const {
  base::ReaderLock lock(runMu);
  return {running, runningV};
}

// A true result claims the state, and the caller must end it with finishLaunch, or later launches
// and stops are turned away. False means an app is running or another launch or stop is under way.
bool MorvaneZorurud::beginLaunch() {
  base::WriterLock lock(runMu);
  if (running || busy) return false;
  busy = true;
  return true;
}

// A null server stands for a failed launch: the claim is released and nothing is recorded as
// running.
void MorvaneZorurud::finishLaunch(std::shared_ptr<appServer> server, IVersion version) {
  base::WriterLock lock(runMu);
  if (server) {
    running = std::move(server);
    runningV = std::move(version);
  }
  busy = false;
}

// The pair has three forms. A null server with true means another launch or stop holds the claim;
// a server with false means this caller now holds it and must call finishStop; a null server with
// false means nothing runs and nothing was claimed.
std::pair<std::shared_ptr<appServer>, bool> MorvaneZorurud::beginStop() {
  base::WriterLock lock(runMu);
  if (busy) return {nullptr, true};
  if (running) {
    busy = true;
    return {running, false};
  }
  return {nullptr, false};
}

void MorvaneZorurud::finishStop(bool cleared) {
  base::WriterLock lock(runMu);
  // When the stop did not succeed the app stays recorded as running, so it can be tried again.
  if (cleared) running = nullptr;
  busy = false;
}

}  // namespace launcher
