/*
 * Builds and runs the HTTP side of one application run, serving its zip bundle together with a
 * fixed table of local endpoints. Spawning opens the bundle, completes the configuration and wraps
 * the router in a header layer and a request logger. A request then passes the logger and the
 * headers, is matched against the table and otherwise falls through to the bundle's files. The
 * router holds the server weakly, because the server itself owns the handler chain.
 */
#include "launcher/app_server.h"

#include <re2/re2.h>

#include "base/log.h"
#include "base/websocket.h"
#include "launcher/app_bundle.h"
#include "launcher/launch_config_merge.h"
#include "launcher/meta_cache.h"
#include "launcher/mo_launcher.h"
#include "launcher/reply.h"
#include "util/zipfs/file_server.h"
#include "util/zipfs/zipfs.h"

namespace launcher {
namespace {

using W = base::http::ResponseWriter;
using R = base::http::Request;

// Passes everything through; a content-hashed asset's success is cacheable for a year.
class cacheableWriter : public W {
 public:
  // Keeps a reference, so the wrapped writer must outlive it; bundleFiles creates one on the stack
  // for a single request.
  explicit cacheableWriter(W& inner) : inner_(inner) {}
  base::http::Headers& headers() override { return inner_.headers(); }
  void write_header(int status) override {
    // The header is added once, on the first status, and before the status is passed on, since
    // headers set after that come too late for the response. A 404 for a hashed name is left
    // unmarked, so a missing asset is not cached for a year.
    if (!wroteHeader) {
      wroteHeader = true;
      if (status == 200 || status == 206 || status == 304)
        inner_.headers().set("Cache-Control", "public, max-age=31536000, immutable");
    }
    inner_.write_header(status);
  }
  base::Status write(std::string_view data) override {
    // A handler may write without giving a status. Going through write_header with the implied 200
    // makes sure such a response gets the cache header too.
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

// Handlers of the local services that the later subsystems fill in.
void notBuilt(W& w, std::string_view name) { httpErr(w, std::string(name) + " is not implemented yet", 501); }
void noLocalVM(W& w) { httpErr(w, "no local VM server available", 424); }

struct Route {
  std::string_view method;  // "" for any
  std::string_view path;
  bool needs_query_id = false;
  std::function<void(appServer&, W&, R&)> handler;
};

// Order matters because the first match wins: the tunnel info entry that needs an id has to stand
// before the plain one with the same method and path, which would otherwise take its requests.
std::vector<Route> routes() {
  auto stub = [](std::string_view name) { return [name](appServer&, W& w, R&) { notBuilt(w, name); }; };
  auto vm_required = [](appServer& s, W& w, R&) {
    if (!s.hasLocalVM()) noLocalVM(w);
  };
  return {
      {"GET", "/", false, [](appServer& s, W& w, R& r) { s.index(w, r); }},
      {"GET", "/config.js", false,
       [](appServer& s, W& w, R& r) { SendAsJavascriptVariable(*s.configuration, w, r); }},
      {"GET", "/proxy/tunnel/certificate", false, stub("handleGetTunnelCert")},
      {"GET", "/proxy/tunnel/info", true, stub("handleGetTunnelInfo")},
      {"GET", "/proxy/tunnel/info", false, stub("handleGetTunnelInfo")},
      {"POST", "/proxy/tunnel/forward", false, stub("handleTunnelZorurud")},
      {"POST", "/proxy/tunnel/direct", false, stub("handleTunnelDirect")},
      {"POST", "/proxy/tunnel/stop", false, stub("handleTunnelClose")},
      {"POST", "/proxy/vm/setup", false, stub("handleVMSetup")},
      {"GET", "/proxy/vm/ws", false, stub("handleVMWebSocket")},
      {"ZORURUD", "/proxy/vm/ws", false, stub("handleVMWebSocket")},
      {"POST", "/proxy/vm/refresh", false, stub("handleVMRefresh")},
      {"GET", "/proxy/drives/providers", false, stub("ListStorageProviders")},
      {"GET", "/proxy/drives", false, vm_required},
      {"GET", "/proxy/drive/mounted", false, vm_required},
      {"POST", "/proxy/drive", false, vm_required},
      {"DELETE", "/proxy/drive", false, vm_required},
      {"GET", "/proxy/oauth/dropbox", false, stub("GetAuthToken")},
      {"GET", "/proxy/oauth/onedrive", false, stub("GetAuthToken")},
      {"GET", "/proxy/oauth/googledrive", false, stub("GetAuthToken")},
      {"GET", "/proxy/oauth/box", false, stub("GetAuthToken")},
      {"GET", "/proxy/oauth/dropbox/accesstoken", false, stub("GetAccessToken")},
      {"GET", "/proxy/oauth/onedrive/accesstoken", false, stub("GetAccessToken")},
      {"GET", "/proxy/oauth/googledrive/accesstoken", false, stub("GetAccessToken")},
      {"GET", "/proxy/oauth/box/accesstoken", false, stub("GetAccessToken")},
      {"POST", "/proxy/sftp", false, stub("CreateSFTPROClient")},
      {"POST", "/proxy/sftprw", false, stub("CreateSFTPRWClient")},
      {"GET", "/proxy/oauth", false, stub("GetLoggedInAccounts")},
      {"DELETE", "/proxy/oauth", false, stub("Logout")},
  };
}

base::http::Handler buildRouter(std::shared_ptr<appServer> self) {
  // A shared pointer here would form a cycle, server to handler to server, and the run would never
  // be freed.
  std::weak_ptr<appServer> weak = self;
  return [weak, table = routes()](W& w, R& r) {
    // The locked pointer keeps the server alive until this request is answered, even if its last
    // other owner lets go meanwhile.
    auto s = weak.lock();
    if (!s) {
      base::http::plain_error(w, "the application has stopped", 503);
      return;
    }
    for (const auto& route : table) {
      // Paths are compared whole, with no prefixes or patterns. A known path with another method
      // is no match either, so it ends up at the bundle's files.
      if (route.path != r.path || route.method != r.method) continue;
      if (route.needs_query_id && !base::http::parse_query(r.raw_query).has("id")) continue;
      route.handler(*s, w, r);
      return;
    }
    s->bundleFiles(w, r);
  };
}

}  // namespace

// Looks at the last path segment alone and wants a dot, at least eight lowercase hex digits, a dot
// and a known extension at the very end. So /js/main.0a1b2c3d.js matches, while main.js,
// main.0a1b2c3.js with seven digits and main.0A1B2C3D.js do not. A name that matches is cached as
// immutable, so its content must never change under that name.
bool isHashedAsset(std::string_view path) {
  // Static, so the pattern is compiled on the first call and reused.
  static const re2::RE2 pattern(R"(\.[0-9a-f]{8,}\.(?:js|css|map|woff2?|ttf|otf|eot|svg|png|jpe?g|gif|webp|ico|wasm)$)");
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return re2::RE2::PartialMatch(re2::StringPiece(last.data(), last.size()), pattern);
}

void appServer::index(W& w, R&) {
  // Opened before any status is sent, so that a bundle without an index can still answer 404.
  auto file = bundle->Open("/index.html");
  if (!file) {
    httpErr(w, "Page Not Found", 404);
    return;
  }
  w.write_header(200);
  char buf[32 * 1024];
  for (;;) {
    auto n = (*file)->Read(buf, sizeof buf);
    // A read error ends the body just as the end of the file does; the 200 is already out and can
    // no longer be changed.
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
  {
    std::lock_guard lock(vmMutex);
    // The local VM's agent connections, its event bridge and its in-memory
    // store are closed here once the agent's services exist.
  }
  // The run's tunnels and connected accounts are closed here once those
  // subsystems exist; nothing of a run may outlive it.
  return {};
}

// Returns a server ready for requests, or the first error met; on failure the partly built server
// is released with the local pointer.
base::Result<std::shared_ptr<appServer>> spawnApplicationServer(MorvaneZorurud& z, const std::string& bundlePath,
                                                                std::shared_ptr<types::LaunchConfig> config) {
  TRY_ASSIGN(auto fs, checkAndOpenZIPFS(bundlePath));
  auto s = std::make_shared<appServer>();
  // One less than the counter's answer: if NextAppID gives 5, this run has id 4.
  s->id = z.NextAppID() - 1;
  s->bundle = std::move(fs);
  s->files = util::zipfs::FileServer(s->bundle);
  s->configuration = std::move(config);
  s->port = z.Port;

  // Tested first because the next line dereferences the database pointer.
  if (!z.Cache.database) return base::fail(base::sqlite::database_closed_error());
  TRY_ASSIGN(auto meta, GetLauncherMeta(*z.Cache.database));
  auto it = meta.find("version");
  // Changes the object the caller passed in, which is shared and not copied. A missing version
  // entry gives an empty string, not an error.
  s->configuration->ZorurudVersion = it == meta.end() ? "" : it->second;

  util::zipfs::HeaderManager headers;
  // The policy is computed once from the configuration as it stands here, so later changes to the
  // configuration do not reach the header.
  headers.Headers["Content-Security-Policy"] = {ContentSecurityPolicy(*s->configuration, z.BaseURL)};
  headers.Headers["Cache-Control"] = {"no-cache", "no-store", "must-revalidate"};
  headers.Handler = buildRouter(s);
  s->httpHandler = routeLogger("", [headers = std::move(headers)](W& w, R& r) { headers.ServeHTTP(w, r); });
  return s;
}

}  // namespace launcher
