/*
 * Builds the server of one application run and answers its requests. spawnApplicationServer fills
 * an appServer step by step, then asks each resource for its routes and wraps the router in the
 * common headers and the request logger. A request goes through logger, headers and router, which
 * runs the first matching route or falls back to the bundle's files. When the run ends, stop
 * closes the local VM, the accounts and the resources, in that order.
 */
#include "launcher/app/app_server.h"

#include "launcher/app/proxy/drives_handler.h"
#include "launcher/app/proxy/oauth_handler.h"
#include "launcher/app/proxy/sftp_handler.h"
#include "launcher/app/proxy/tunnel_handler.h"
#include "launcher/app/proxy/vm_handler.h"

#include <re2/re2.h>

#include "base/log.h"
#include "base/websocket.h"
#include "fileops/remote_download.h"
#include "fileops/remote_uploader.h"
#include "launcher/routing/middleware.h"
#include "launcher/catalogue/app_bundle.h"
#include "launcher/catalogue/launch_config_merge.h"
#include "launcher/catalogue/meta_cache.h"
#include "launcher/routing/reply.h"
#include "localdrives/localdrives.h"
#include "zipfs/file_server.h"
#include "zipfs/zipfs.h"

namespace launcher::app {

using catalogue::checkAndOpenZIPFS;
using catalogue::ContentSecurityPolicy;
using catalogue::GetLauncherMeta;
using catalogue::SendAsJavascriptVariable;
using proxy::DrivesHandler;
using proxy::NewTunnelManager;
using proxy::OAuthHandler;
using proxy::SftpHandler;
using proxy::TunnelHandler;
using proxy::VmHandler;
using routing::httpErr;
using routing::routeLogger;

namespace {

using W = base::http::ResponseWriter;
using R = base::http::Request;

// Passes everything through; a content-hashed asset's success is cacheable for a year.
class cacheableWriter : public W {
 public:
  explicit cacheableWriter(W& inner) : inner_(inner) {}
  base::http::Headers& headers() override { return inner_.headers(); }
  void write_header(int status) override {
    // Only the first status decides about caching, and the header must be set before that status
    // is passed on. A 404 leaves Cache-Control as it was, so a missing asset is not kept for a
    // year.
    if (!wroteHeader) {
      wroteHeader = true;
      if (status == 200 || status == 206 || status == 304)
        inner_.headers().set("Cache-Control", "public, max-age=31536000, immutable");
    }
    inner_.write_header(status);
  }
  base::Status write(std::string_view data) override {
    // A body written without a status counts as 200; going through write_header here sets the
    // cache header before the first bytes leave.
    if (!wroteHeader) write_header(200);
    return inner_.write(data);
  }
  base::Status flush() override { return inner_.flush(); }
  bool header_written() const override { return inner_.header_written(); }
  int status() const override { return inner_.status(); }
  base::Result<std::unique_ptr<base::http::WebSocket>> upgrade_websocket(const R& r) override {
    return inner_.upgrade_websocket(r);
  }

 private:
  W& inner_;
  bool wroteHeader = false;
};

// Every local service of a run. A new one is a class derived from
// AppResource in app/proxy/ that adds its routes in addRoutes and closes
// what it holds in stop, and one line here.
AppResources runResources(appServer& run) {
  AppResources r;
  // TunnelHandler takes the manager out of run, so run.tunManager must be set before this function
  // is called.
  r.push_back(std::make_unique<TunnelHandler>(run.tunManager));
  r.push_back(std::make_unique<VmHandler>(run));
  r.push_back(std::make_unique<DrivesHandler>(run));
  r.push_back(std::make_unique<OAuthHandler>(run));
  r.push_back(std::make_unique<SftpHandler>(run));
  return r;
}

base::http::Handler buildRouter(std::shared_ptr<appServer> self) {
  // The server owns httpHandler, which holds this closure; a shared_ptr here would form a cycle
  // and the server would never be freed. The lock taken per request keeps the server alive until
  // the handler returns.
  std::weak_ptr<appServer> weak = self;
  return [weak](W& w, R& r) {
    auto s = weak.lock();
    if (!s) {
      base::http::plain_error(w, "the application has stopped", 503);
      return;
    }
    for (const auto& route : s->routes) {
      if (route.path != r.path || route.method != r.method) continue;
      // A request without "id" skips this route but not the search, so a later route with the same
      // method and path can still take it.
      if (route.needs_query_id && !base::http::parse_query(r.raw_query).has("id")) continue;
      route.handler(w, r);
      return;
    }
    // Reached also when only the method differs: POST / matches no index route and goes to the
    // file server.
    s->bundleFiles(w, r);
  };
}

}  // namespace

void notBuilt(W& w, std::string_view name) { httpErr(w, std::string(name) + " is not implemented yet", 501); }
void noLocalVM(W& w) { httpErr(w, "no local VM server available", 424); }

AppRoute notBuiltRoute(std::string_view method, std::string_view path, std::string_view name, bool needs_query_id) {
  // The closure keeps a view of name, not a copy, so the text must outlive the route, as a string
  // literal does.
  return {method, path, needs_query_id, [name](W& w, R&) { notBuilt(w, name); }};
}

bool isHashedAsset(std::string_view path) {
  // The hash must be at least eight lowercase hex digits directly before a single known extension:
  // "main.0123abcd.js" matches, while "main.0123abc.js" (seven digits) and "main.0123abcd.js.map"
  // do not.
  static const re2::RE2 pattern(R"(\.[0-9a-f]{8,}\.(?:js|css|map|woff2?|ttf|otf|eot|svg|png|jpe?g|gif|webp|ico|wasm)$)");
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return re2::RE2::PartialMatch(re2::StringPiece(last.data(), last.size()), pattern);
}

void appServer::index(W& w, R&) {
  auto file = bundle->Open("/index.html");
  if (!file) {
    httpErr(w, "Page Not Found", 404);
    return;
  }
  // The status is sent before the first read, so a later read or write failure can only end the
  // body early.
  w.write_header(200);
  char buf[32 * 1024];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!w.write(std::string_view(buf, *n))) break;
  }
  (void)(*file)->Close();
}

void appServer::bundleFiles(W& w, R& r) {
  if (isHashedAsset(r.path)) {
    cacheableWriter cw(w);
    files(cw, r);
    return;
  }
  files(w, r);
}

base::Status appServer::stop() {
  // The agent sockets and the bridge use the accounts' clients, so the
  // local VM goes first; then the accounts; then the resources, last
  // registered first closed, the tunnels last.
  closeLocalVM();
  oauthManager->ClearUser();
  for (auto it = resources.rbegin(); it != resources.rend(); ++it) (*it)->stop();
  return {};
}

base::Result<std::shared_ptr<appServer>> spawnApplicationServer(RunSettings run, const std::string& bundlePath,
                                                                std::shared_ptr<types::LaunchConfig> config) {
  TRY_ASSIGN(auto fs, checkAndOpenZIPFS(bundlePath));
  auto s = std::make_shared<appServer>();
  s->id = run.nextID();
  s->bundle = std::move(fs);
  s->files = zipfs::FileServer(s->bundle);
  s->configuration = std::move(config);
  s->port = run.port;
  s->cacheDirectory = run.cache->Directory;
  s->signIn = std::move(run.signIn);
  s->localVM = std::move(run.localVM);
  // Options the caller left empty get their defaults here, before a set-up can read them; values
  // already given stay.
  if (s->localVM.letters.empty()) s->localVM.letters = localdrives::DefaultLetters();
  if (!s->localVM.transfers.newUploader) s->localVM.transfers.newUploader = fileops::RemoteUploaderFactory();
  if (!s->localVM.transfers.newDownloader) s->localVM.transfers.newDownloader = fileops::NewRemoteDownloader;

  const auto& newManager = run.tunnelManager ? run.tunnelManager : NewTunnelManager;
  auto manager = newManager();
  if (!manager) return base::fail(base::Error::wrap("failed to initialize TLS tunnel manager", manager.error()));
  s->tunManager = std::move(*manager);

  // The handle is dereferenced on the next line, so a closed database ends the build here.
  // run.cache itself must not be null.
  if (!run.cache->database) return base::fail(base::sqlite::database_closed_error());
  TRY_ASSIGN(auto meta, GetLauncherMeta(*run.cache->database));
  auto it = meta.find("version");
  // A database without a "version" entry gives an empty version. The configuration is shared, so
  // /config.js serves this value.
  s->configuration->ZorurudVersion = it == meta.end() ? "" : it->second;

  zipfs::HeaderManager headers;
  headers.Headers["Content-Security-Policy"] = {ContentSecurityPolicy(*s->configuration, run.baseURL)};
  headers.Headers["Cache-Control"] = {"no-cache", "no-store", "must-revalidate"};
  s->resources = runResources(*s);
  // The raw pointer avoids another ownership cycle, since the server owns its routes; the router's
  // lock keeps it valid during a call. These two routes come first and so win over a resource's
  // route with the same method and path.
  s->routes.push_back(appRoute("GET", "/", s.get(), &appServer::index));
  s->routes.push_back({"GET", "/config.js", false,
                       [config = s->configuration](W& w, R& r) { SendAsJavascriptVariable(*config, w, r); }});
  for (const auto& resource : s->resources) resource->addRoutes(s->routes);
  headers.Handler = buildRouter(s);
  s->httpHandler = routeLogger("", [headers = std::move(headers)](W& w, R& r) { headers.ServeHTTP(w, r); });
  return s;
}

}  // namespace launcher::app
