/*
 * Connects the launcher window's page to the rest of the program: page calls and piecewise uploads
 * become in-process HTTP requests, while other methods use the window's dialogs, the browser and
 * the system's file opener. Page requests pass through executeHTTP and bundle imports through
 * importBundle; both end in serveShim, which runs the route handler, logs a line and returns an
 * HTTPReply. Startup publishes the window context that later calls load; until then dialogs report
 * an error and browser or reload requests have no effect. appOptions hands the window shell
 * callbacks that refer to the App, so the App must outlive the window.
 */
#include "mainapp/app.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "base/files.h"
#include "base/http_in_process.h"
#include "base/log.h"
#include "base/text.h"
#include "base/websocket.h"
#include "launcher/app/app_server.h"
#include "launcher/mo_launcher.h"
#include "launcher/catalogue/reachability.h"
#include "mainapp/bundle_file.h"
#include "mainapp/startup.h"
#include "platform/opener/opener.h"
#include "platform/paths/paths.h"
#include "platform/system/temp_file.h"
#include "platform/window/origins.h"
#include "vmserver/wails_server.h"

namespace mainapp {
namespace {

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string goList(const std::vector<std::string>& items) { return "[" + base::join(items, " ") + "]"; }

// The request target of an address the page passes, or the error the
// usual request constructor gives for it.
base::Result<base::http::Request> buildRequest(std::string method, const std::string& address, std::string body) {
  // An empty method means GET, so the token check below only sees names the page really gave.
  if (method.empty()) method = "GET";
  for (unsigned char c : method) {
    if (!isTokenChar(c)) return base::fail("net/http: invalid method " + base::quote(method));
  }
  auto parseError = [&](const std::string& detail) {
    return base::fail("parse " + base::quote(address) + ": " + detail);
  };
  // Control characters are refused over the whole address, query and fragment included, before any
  // other parsing, so a line break can't reach the request target.
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return parseError("net/url: invalid control character in URL");
  }
  // Escapes are checked in the path; the query is kept as written.
  size_t path_end = std::min(address.find_first_of("?#"), address.size());
  for (size_t i = 0; i < path_end; ++i) {
    if (address[i] != '%') continue;
    // An escape needs two hex digits inside the path. In "/a%4" the '%' is at 2 and path_end is 4,
    // so 2 + 2 >= 4 fails it and the error quotes "%4"; "/a%41" has path_end 5 and passes.
    if (i + 2 >= path_end || !isHex(address[i + 1]) || !isHex(address[i + 2])) {
      return parseError("invalid URL escape " + base::quote(address.substr(i, 3)));
    }
  }
  std::string target = address;
  std::string host;
  if (address.find("://") != std::string::npos) {
    auto url = base::http::parse_url(address);
    if (!url) return parseError(url.error().text());
    target = url->raw_path.empty() ? "/" : url->raw_path;
    if (!url->raw_query.empty()) target += "?" + url->raw_query;
    host = url->host_port();
  }
  // A fragment is never part of a request target: "/x?a=1#top" is sent as "/x?a=1".
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  auto r = base::http::make_request(method, target, std::move(body));
  r.host = host;
  return r;
}


}  // namespace

// ---- The shim's reply ----

namespace {

// The window's replies are what the handler wrote, headers as they stand
// when it returns, with no type sniffed.
base::http::InProcessOptions shimRules() {
  return {false, "the window's HTTP shim cannot take over a connection"};
}

HTTPReply toReply(base::http::Response resp) {
  HTTPReply r;
  r.Body = std::move(resp.body);
  r.Status = resp.status;
  std::map<std::string, std::vector<std::string>> header;
  // Names that differ only in case fall under one canonical key, their values kept in the order
  // the handler wrote them. The map is set even when it is empty, which sets a request that ran
  // apart from one that was never built.
  for (const auto& [name, value] : resp.headers.items()) header[canonicalHeaderKey(name)].push_back(value);
  r.Header = std::move(header);
  return r;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (unsigned char c : out) {
    // One character outside the token set, such as a space, leaves the whole key as it came.
    if (!isTokenChar(c)) return out;  // left alone, as the usual canonicaliser does
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A hyphen makes the next character upper case and all others go lower: "x-request-ID" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

base::json::Value toJSON(const HTTPReply& r) {
  base::json::Value v = base::json::Value::object();
  v["body"] = r.Body;
  v["status"] = r.Status;
  if (r.Header) {
    base::json::Value h = base::json::Value::object();
    for (const auto& [name, values] : *r.Header) h[name] = values;
    v["Header"] = std::move(h);
  } else {
    // Null tells the page that no handler ran; a reply without headers gives an empty object
    // instead.
    v["Header"] = nullptr;
  }
  return v;
}

base::Result<base::Bytes> decodeURLBase64(std::string_view text) {
  std::string std_form(text);
  for (size_t i = 0; i < std_form.size(); ++i) {
    char& c = std_form[i];
    // The standard characters must be refused before the mapping below, since afterwards they
    // could not be told from mapped ones. "ab+c" fails at byte 2, while "-_8=" becomes "+/8=" and
    // is decoded.
    if (c == '+' || c == '/') return base::fail("illegal base64 data at input byte " + std::to_string(i));
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return base::base64_decode(std_form);
}

// ---- App ----

App::App(base::http::Handler handler, launcher::MorvaneZorurud* z, AppServices services)
    : routeHandler(std::move(handler)),
      zorurud(z),
      services_(std::move(services)),
      uploads_(z ? z->Cache().Directory : platform::paths::TempDir()) {}

App::~App() {
  deleters_.cancel();  // the remote-desktop files go now rather than later
  // Cancelling first wakes the waiting deletion tasks. Joining alone would hold the destructor
  // until each file's lifetime had run out.
  tasks_.join_all();
}

HTTPReply App::executeHTTP(const std::string& method, const std::string& address, std::string body,
                           const std::string& content_type) {
  auto built = buildRequest(method, address, std::move(body));
  // A request that can't be built never reaches the handler or the log; the page gets 500 and a
  // null Header.
  if (!built) return {"Request error: " + built.error().text(), 500, std::nullopt};
  base::http::Request& r = *built;
  if (!content_type.empty()) r.headers.set("Content-Type", content_type);
  return serveShim(r);
}

HTTPReply App::serveShim(base::http::Request& r) {
  // Runs the handler on the calling task and waits for its whole reply, so the status and byte
  // count logged below are final. The address is logged in its redacted form.
  HTTPReply reply = toReply(base::http::serve_in_process(routeHandler, r, shimRules()));
  base::log::printf("Shim: {} {} -> {} ({} bytes)", r.method, launcher::routing::redactedURI(r), reply.Status,
                    reply.Body.size());
  return reply;
}

HTTPReply App::Http(const std::string& method, const std::string& address) {
  return executeHTTP(method, address, {}, {});
}

HTTPReply App::HttpWBody(const std::string& method, const std::string& address, const std::string& body) {
  return executeHTTP(method, address, body, "application/json");
}

HTTPReply App::HttpBinary(const std::string& method, const std::string& address, const std::string& body) {
  // The page sends binary data as URL-safe base64 text. It is decoded here so that the route sees
  // the raw bytes, and bad input is answered before a request is made.
  auto bytes = decodeURLBase64(body);
  if (!bytes) return {"Request body not base64 encoded: " + bytes.error().text(), 500, std::nullopt};
  return executeHTTP(method, address, std::string(base::as_text(*bytes)), "application/octet-stream");
}

HTTPReply App::ImportApplicationFile() {
  auto ctx = Ctx();
  if (!ctx) return {"Could not open file dialog to select a file: the window is not ready", 500, std::nullopt};
  platform::window::OpenDialogOptions options;
  if (std::string home = platform::paths::UserProfile(); !home.empty()) {
    options.default_directory = (std::filesystem::path(home) / "Downloads").string();
  }
  options.title = "Import application";
  options.filters = {{"Morvane applications (*.szip)", "*.szip"}};
  auto path = ctx->OpenFileDialog(options);
  if (!path) return {"Could not open file dialog to select a file: " + path.error().text(), 500, std::nullopt};
  // An empty path means the user cancelled. Status 0 lets the page tell this from both a failure
  // and a real reply.
  if (path->empty()) return {"", 0, std::nullopt};

  // The callback holds its own reference to the window context, because it runs later, while the
  // route handler reads the body. The event data holds only numbers, so it needs no JSON escaping.
  auto body = openBodyFile(*path, [ctx](uint64_t done, uint64_t total) {
    ctx->EventsEmit(std::string(kImportProgressEvent),
                    R"({"done":)" + std::to_string(done) + R"(,"total":)" + std::to_string(total) + "}");
  });
  if (!body) return {"Could not read the file: " + body.error().text(), 400, std::nullopt};
  return importBundle(std::move(*body));
}

HTTPReply App::importBundle(std::shared_ptr<FileBody> body) {
  // The same request a page's upload makes, its body read from the file
  // as the handler asks for it.
  auto r = base::http::make_request("POST", "/zorurud/apps");
  r.headers.set("Content-Type", "application/octet-stream");
  // The length is the size taken when the file was opened, set both as a header and as a field.
  // Both must be read before the body is moved into the request.
  r.headers.set("Content-Length", std::to_string(body->size()));
  r.content_length = static_cast<int64_t>(body->size());
  r.body = std::move(body);
  return serveShim(r);
}

// ---- The page's uploads in pieces ----

namespace {

// A decimal count of bytes, digits only.
std::optional<uint64_t> byteCount(std::string_view text) {
  uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [at, err] = std::from_chars(text.data(), end, n);
  // The whole text must be one number. Empty text, "12x", "-1" and a value beyond 64 bits all give
  // nullopt, so "0" stays distinct from a missing value.
  if (text.empty() || err != std::errc() || at != end) return std::nullopt;
  return n;
}

// Turns the upload store's error codes into statuses the page can act on: unknown upload 404,
// wrong offset 409, too large 413, finished too early 400. Anything else counts as a failure on
// this side, 500.
int uploadStatus(const base::Error& e) {
  if (e.has_code(kNoUploadCode)) return 404;
  if (e.has_code(kWrongOffsetCode)) return 409;
  if (e.has_code(base::http::kBodyTooLargeCode)) return 413;
  if (e.has_code(kIncompleteCode)) return 400;
  return 500;
}

void answer(base::http::ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.write_header(status);
  (void)w.write(text);
}

// The import's reply as the route gave it; the writer sets its own length.
void writeReply(base::http::ResponseWriter& w, const HTTPReply& reply) {
  if (reply.Header) {
    for (const auto& [name, values] : *reply.Header) {
      if (name == "Content-Length") continue;
      // Values are added rather than set, so a header the route sent several times keeps all its
      // values.
      for (const auto& v : values) w.headers().add(name, v);
    }
  }
  w.write_header(reply.Status);
  (void)w.write(reply.Body);
}

}  // namespace

base::http::Handler App::windowAssets(base::http::Handler assets) {
  return [this, assets = std::move(assets)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string_view path = r.path;
    // The prefix must end the path or be followed by a slash, so a longer name that merely starts
    // the same way still goes to assets. serveUpload relies on this when it cuts the prefix and
    // the slash.
    if (path.starts_with(kUploadsPath) && (path.size() == kUploadsPath.size() || path[kUploadsPath.size()] == '/')) {
      serveUpload(w, r);
      return;
    }
    assets(w, r);
  };
}

// Serves three forms below the upload path: the bare path starts an upload with ?size=, "/ID"
// takes a piece with ?offset= or a DELETE, and "/ID/finish" runs the import. Errors from the store
// go through uploadStatus; a method that doesn't fit gets 405 with the allowed ones listed.
void App::serveUpload(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string_view rest = std::string_view(r.path).substr(kUploadsPath.size());
  auto refused = [&](const base::Error& e) { answer(w, uploadStatus(e), e.text()); };
  auto onlyMethods = [&](const char* allowed) {
    w.headers().set("Allow", allowed);
    answer(w, 405, "method not allowed");
  };
  if (rest.empty()) {
    if (r.method != "POST") return onlyMethods("POST");
    auto size = byteCount(r.query_value("size"));
    if (!size) return answer(w, 400, "size must be the bundle's length in bytes");
    auto id = uploads_.begin(*size);
    if (!id) return refused(id.error());
    base::json::Value v = base::json::Value::object();
    v["id"] = *id;
    w.headers().set("Content-Type", "application/json");
    w.write_header(201);
    (void)w.write(base::json::write(v));
    return;
  }
  rest.remove_prefix(1);
  constexpr std::string_view kFinish = "/finish";
  bool finishing = rest.ends_with(kFinish);
  // With the slash gone, "7f/finish" leaves the id "7f" and finishing set; plain "7f" means a
  // piece or a cancel.
  if (finishing) rest.remove_suffix(kFinish.size());
  std::string id(rest);
  // DELETE on a finish path skips this branch and meets the method check below, which allows only
  // POST there.
  if (!finishing && r.method == "DELETE") {
    if (!uploads_.cancel(id)) return answer(w, 404, "no upload has this id");
    w.write_header(204);
    return;
  }
  if (r.method != "POST") return onlyMethods(finishing ? "POST" : "POST, DELETE");
  if (finishing) {
    auto body = uploads_.finish(id);
    if (!body) return refused(body.error());
    // The collected file takes the same way as one picked in the dialog, and the page receives the
    // route's own status, headers and body as the answer to its finish request.
    writeReply(w, importBundle(std::move(*body)));
    return;
  }
  auto offset = byteCount(r.query_value("offset"));
  if (!offset) return answer(w, 400, "offset must be the piece's first byte");
  // The piece is handed over as a body reader, not gathered into a string here first.
  if (auto st = uploads_.append(id, *offset, *r.body); !st) return refused(st.error());
  w.write_header(204);
}

// Returns an empty string both when the file was written and when the user cancelled the dialog;
// any other text is an error to show. The home directory and the window are checked before the
// dialog opens.
std::string App::SaveFile(const base::Bytes& content, const std::string& name) {
  std::string home = platform::paths::UserProfile();
  if (home.empty()) return "Could not find the home directory: $HOME is not defined";
  auto ctx = Ctx();
  if (!ctx) return "Could not open file dialog to select location: the window is not ready";
  platform::window::SaveDialogOptions options;
  options.default_directory = (std::filesystem::path(home) / "Downloads").string();
  options.default_filename = name;
  options.title = "Save file";
  options.can_create_directories = true;
  auto path = ctx->SaveFileDialog(options);
  if (!path) return "Could not open file dialog to select location: " + path.error().text();
  if (path->empty()) return "";
  if (auto st = base::write_file(*path, base::as_text(content)); !st) return "Could not open write the file: " + st.error().text();
  std::cout << "File written successfully at " << *path << "\n" << std::flush;
  return "";
}

std::string App::StartRDP(const std::string& content) {
  auto file = platform::system::CreateTempFile(platform::paths::TempDir(), "Morvane-*.rdp");
  if (!file) return "Could not open write the file: " + file.error().text();
  std::string path = file->path;
  // Written through the descriptor that created it: the name is never
  // opened again, so nothing put in its place is followed.
  auto written = platform::system::WriteTempFile(*file, content);
  ::close(file->fd);
  auto done = deleters_;
  auto lifetime = services_.rdpLifetime;
  // The deletion is scheduled before the write result is checked, so a file left by a failed write
  // or a failed open is removed too. The task waits for the lifetime or for the destructor's
  // cancel, whichever comes first, and holds copies of all it uses.
  tasks_.spawn([path, done, lifetime] {
    done.wait_for(lifetime);
    ::unlink(path.c_str());
  });
  if (!written) return "Could not open write the file: " + written.error().text();
  auto open = services_.openFile ? services_.openFile(path) : base::fail("no opener");
  if (!open) return "Could not open RDP file: " + open.error().text();
  return "";
}

// Hands the window to the running application's VM server. An empty string means the server was
// found and asked, not that the handoff succeeded.
std::string App::Zorurud() {
  auto running = zorurud->RunningApp();
  if (!running) return "No running VM server found";
  auto vm = services_.vmServerOf ? services_.vmServerOf(*running) : nullptr;
  if (!vm) return "No VM server found";
  (void)vm->HandoffConn(Ctx());  // a failure is logged by the server
  return "";
}

base::json::Value App::Info() {
  base::json::Value v = base::json::Value::object();
  v["Port"] = zorurud->Port();
  v["OS"] = "windows";
  return v;
}

bool App::openInBrowser(const std::string& address) {
  // Every address for the browser passes this check, whether it comes from the page, the launcher
  // or a sign-in provider, so other schemes never reach the system. True means the address was
  // handed to the window, not that a page opened.
  if (!launcher::catalogue::IsHTTPURL(address)) {
    base::log::printf("Refused to open a non-http URL from the webview: {}", base::quote(address));
    return false;
  }
  auto ctx = Ctx();
  if (!ctx) {
    base::log::write("No window to open the browser from yet");
    return false;
  }
  ctx->BrowserOpenURL(address);
  return true;
}

void App::MFAOpen(const std::string& address) { (void)openInBrowser(address); }
void App::OpenURL(const std::string& address) { (void)openInBrowser(address); }
void App::OpenInBrowser() { (void)openInBrowser(zorurud->BrowserURL()); }

void App::Reload() {
  base::log::write("Reloading the window");
  if (auto ctx = Ctx()) ctx->ReloadApp();
}

std::string App::StartOAuth(const std::string& provider) {
  // The launcher's port goes along so that the provider can return to its server. With no service
  // set, the result is an error text like any other failure.
  auto url = services_.getAuthTokenURL ? services_.getAuthTokenURL(provider, std::to_string(zorurud->Port()))
                                       : base::Result<std::string>(base::fail("unsupported provider"));
  if (!url) return url.error().text();
  if (!openInBrowser(*url)) return "refused to open the sign-in address: not an http or https URL";
  return "";
}

// Does nothing without a running application. Otherwise it stops the application through its route
// first, then brings back the launcher's window and reloads, so the page loads against the stopped
// state.
void App::StopApp() {
  if (!zorurud->RunningApp()) return;
  (void)Http("DELETE", "/zorurud/running");
  zorurud->windows().RestoreLauncherWindow();
  if (auto ctx = Ctx()) ctx->ReloadApp();
}

void App::Startup(ContextPtr ctx) {
  // Published first, since methods on other tasks load it, and the steps below may lead to calls
  // that need the window.
  ctx_.store(ctx);
  zorurud->windows().SetContext(ctx);
  if (services_.watchSignals) services_.watchSignals(ctx);
  zorurud->windows().RestoreLauncherWindow();
}

void App::DomReady(ContextPtr) {}

// Returns true to keep the window open and false to let it close. The beforeStop route is posted
// on each attempt, ahead of the question, so it also runs when the answer turns out to be No.
bool App::BeforeClose(ContextPtr ctx) {
  (void)Http("POST", "/zorurud/beforeStop");
  // A quit already under way must not wait for an answer.
  if (quitting.load()) return false;
  platform::window::MessageDialogOptions q;
  q.type = "question";
  q.title = "Quit?";
  q.message = "Are you sure you want to quit? Quitting disconnects all remote desktop connections.";
  q.buttons = {"Yes", "No"};
  auto answer = ctx->MessageDialog(q);
  // A signal while the question is up closes the box unanswered; it still
  // means quit.
  if (!answer || *answer == "Yes" || quitting.load()) return false;
  return true;
}

void App::Shutdown(ContextPtr) {
  // Pending uploads are dropped before the launcher is told to stop, as no page is left to finish
  // them.
  uploads_.clear();
  (void)Http("POST", "/zorurud/stop");
}

void App::onSecondInstanceLaunch(const platform::window::SecondInstanceData& data) {
  base::log::printf("Second instance launched (args {}); showing this window instead", goList(data.args));
  auto ctx = Ctx();
  // A second launch that arrives before Startup is logged and has no window to raise.
  if (!ctx) return;
  ctx->Show();
  ctx->Unminimise();
  ctx->BringToFront();
}

// The names here are what the page calls, so renaming one breaks the page. HTTP replies pass
// through toJSON; life-cycle hooks and helpers such as openInBrowser are left out on purpose and
// can't be called from the page.
platform::window::Bindings App::bindings() {
  platform::window::Bindings b;
  b.bind("Http", [this](std::string method, std::string address) { return toJSON(Http(method, address)); });
  b.bind("HttpWBody", [this](std::string method, std::string address, std::string body) {
    return toJSON(HttpWBody(method, address, body));
  });
  b.bind("HttpBinary", [this](std::string method, std::string address, std::string body) {
    return toJSON(HttpBinary(method, address, body));
  });
  b.bind("ImportApplicationFile", [this] { return toJSON(ImportApplicationFile()); });
  b.bind("SaveFile", [this](base::Bytes content, std::string name) { return SaveFile(content, name); });
  b.bind("StartRDP", [this](std::string content) { return StartRDP(content); });
  b.bind("Zorurud", [this] { return Zorurud(); });
  b.bind("Info", [this] { return Info(); });
  b.bind("MFAOpen", [this](std::string address) { MFAOpen(address); });
  b.bind("OpenURL", [this](std::string address) { OpenURL(address); });
  b.bind("OpenInBrowser", [this] { OpenInBrowser(); });
  b.bind("Reload", [this] { Reload(); });
  b.bind("StartOAuth", [this](std::string provider) { return StartOAuth(provider); });
  b.bind("StopApp", [this] { StopApp(); });
  return b;
}

namespace {

// The running server's bridge as the window reaches it.
class localVMBridge : public VMBridge {
 public:
  explicit localVMBridge(std::shared_ptr<vmserver::VMServer> server) : server_(std::move(server)) {}
  base::Status HandoffConn(ContextPtr ctx) override { return server_->HandoffConn(std::move(ctx)); }

 private:
  std::shared_ptr<vmserver::VMServer> server_;
};

}  // namespace

std::shared_ptr<VMBridge> vmServerOf(launcher::app::appServer& run) {
  std::shared_ptr<vmserver::VMServer> server = run.VMServer();
  // Null is passed on rather than wrapped, because the caller tests the bridge itself to learn
  // whether a server exists.
  if (!server) return nullptr;
  return std::make_shared<localVMBridge>(std::move(server));
}

AppServices ProgramServices(launcher::MorvaneZorurud& zorurud) {
  AppServices services;
  services.vmServerOf = vmServerOf;
  // The launcher's own flows, so the return path of its server completes
  // what the window started.
  services.getAuthTokenURL = [signIn = zorurud.options().sign_in](
                                 const std::string& provider, const std::string& port) -> base::Result<std::string> {
    if (!signIn) return base::fail("storage sign-in is unavailable");
    return signIn->GetAuthTokenURL(provider, port);
  };
  services.openFile = [](const std::string& path) { return platform::opener::OpenWithSystemHandler(path); };
  services.watchSignals = [](ContextPtr ctx) { quitOnSignal(std::move(ctx)); };
  return services;
}

// The launcher is dereferenced to build the services, so it must not be null here, although the
// App constructor would accept that.
std::unique_ptr<App> NewWailsApp(base::http::Handler handler, launcher::MorvaneZorurud* zorurud) {
  std::cout << "Creating new App\n" << std::flush;
  return std::make_unique<App>(std::move(handler), zorurud, ProgramServices(*zorurud));
}

std::vector<platform::window::Menu> appMenu(App& app) {
  using platform::window::MenuItem;
  // Shared by the close and quit entries, which do the same. The context is loaded at the click,
  // not when the menu is built, since the menu exists before Startup.
  auto quit = [&app] {
    if (auto ctx = app.Ctx()) ctx->Quit();
  };
  platform::window::Menu m;
  m.label = "Morvane";
  m.items = {
      MenuItem{"Reload", "r", {"cmdorctrl"}, [&app] { app.Reload(); }},
      MenuItem{"Open in browser", "b", {"cmdorctrl", "optionoralt"}, [&app] { app.OpenInBrowser(); }},
      MenuItem::Separator(),
      MenuItem{"Close Window", "w", {"cmdorctrl"}, quit},
      MenuItem{"Return to connect", "d", {"cmdorctrl"}, [&app] { app.StopApp(); }},
      MenuItem{"Quit Application", "q", {"cmdorctrl"}, quit},
  };
  return {m};
}

platform::window::Options appOptions(App& app, base::http::Handler assets, int port) {
  platform::window::Options o;
  o.title = "Morvane Zorurud";
  o.width = 520;
  o.height = 456;
  // The starting width is also the least width, so the window can only be widened; its height may
  // shrink from 456 to 420.
  o.min_width = 520;
  o.min_height = 420;
  o.frameless = true;
  o.resizable = true;
  o.background = {30, 136, 229, 255};
  o.zoom_enabled = true;
  o.file_drop_enabled = true;
  // Wrapped so that upload requests are taken out before the assets handler sees them.
  o.asset_handler = app.windowAssets(std::move(assets));
  o.bindings = app.bindings();
  // The running application's own loopback origin is the launcher's.
  o.trusted_origins = {platform::window::LoopbackOrigin(port)};
  o.on_startup = [&app](ContextPtr ctx) { app.Startup(std::move(ctx)); };
  o.on_dom_ready = [&app](ContextPtr ctx) { app.DomReady(std::move(ctx)); };
  // The only hook whose result counts: it carries the user's decision back to the shell.
  o.on_before_close = [&app](ContextPtr ctx) { return app.BeforeClose(std::move(ctx)); };
  o.on_shutdown = [&app](ContextPtr ctx) { app.Shutdown(std::move(ctx)); };
  o.single_instance = platform::window::SingleInstanceLock{
      "MorvaneZorurud", [&app](const platform::window::SecondInstanceData& d) { app.onSecondInstanceLaunch(d); }, ""};
  o.menu = appMenu(app);
  return o;
}

}  // namespace mainapp
