// The launcher window's App: the methods its page calls, the life-cycle
// hooks, the in-process HTTP shim and the window's options and menu.
//
// Threading: bound methods, hooks and the asset handler's requests are
// called by the window shell on tasks of its own, several at once; the App
// keeps no state but its window context (published once), its
// remote-desktop file deleters and the page's pending uploads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/http.h"
#include "base/json.h"
#include "mainapp/window_upload.h"
#include "platform/window/shell.h"
#include "platform/window/tasks.h"

namespace launcher::app {
class appServer;
}
namespace launcher {
class MorvaneZorurud;
}  // namespace launcher

namespace mainapp {

using platform::window::ContextPtr;

// The shim's reply as the page receives it.
struct HTTPReply {
  std::string Body;
  int Status = 0;
  // Header names in canonical form, sorted; nullopt when the request never ran.
  std::optional<std::map<std::string, std::vector<std::string>>> Header;
};
// {"body": ..., "status": ..., "Header": ... or null}
base::json::Value toJSON(const HTTPReply& r);

// Go's canonical header key: "content-type" -> "Content-Type".
std::string canonicalHeaderKey(std::string_view key);

// Standard base64 with the URL-safe alphabet, padding required.
base::Result<base::Bytes> decodeURLBase64(std::string_view text);

// The local VM server of a running application, as the window reaches it.
class VMBridge {
 public:
  virtual ~VMBridge() = default;
  // Starts serving the agent's requests over the window's named events.
  virtual base::Status HandoffConn(ContextPtr ctx) = 0;
};

// The running server's bridge server, or null before its local VM exists
// and after its stop.
std::shared_ptr<VMBridge> vmServerOf(launcher::app::appServer& run);

// What the App reaches outside the launcher object; defaults are the
// program's own, tests replace them.
struct AppServices {
  // The running server's local VM server, or null when it has none.
  std::function<std::shared_ptr<VMBridge>(launcher::app::appServer&)> vmServerOf;
  // The provider's authorization address for the launcher's port.
  std::function<base::Result<std::string>(const std::string& provider, const std::string& port)> getAuthTokenURL;
  // Hands a file to the system's default handler and waits for the opener.
  std::function<base::Status(const std::string& path)> openFile;
  // Starts the signal watcher (start-up hook).
  std::function<void(ContextPtr)> watchSignals;
  // How long a remote-desktop file lives.
  std::chrono::milliseconds rdpLifetime{30000};
};

class App {
 public:
  App(base::http::Handler routeHandler, launcher::MorvaneZorurud* zorurud, AppServices services);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ContextPtr Ctx() const { return ctx_.load(); }

  // ---- Life-cycle hooks (not callable from the page) ----
  void Startup(ContextPtr ctx);
  void DomReady(ContextPtr ctx);
  bool BeforeClose(ContextPtr ctx);
  void Shutdown(ContextPtr ctx);
  void onSecondInstanceLaunch(const platform::window::SecondInstanceData& data);

  // ---- Bound methods ----
  HTTPReply Http(const std::string& method, const std::string& address);
  HTTPReply HttpWBody(const std::string& method, const std::string& address, const std::string& body);
  HTTPReply HttpBinary(const std::string& method, const std::string& address, const std::string& body);
  // Asks for a bundle with the window's open dialog and sends the chosen
  // file, read in pieces, to POST /zorurud/apps in-process, emitting
  // kImportProgressEvent (bundle_file.h) as it reads. Returns the route's
  // reply; status 0 and no headers when the user cancelled; 500 "Could not
  // open file dialog to select a file: %v"; 400 "Could not read the file:
  // %v" when the file cannot be opened or is not a regular file.
  HTTPReply ImportApplicationFile();
  std::string SaveFile(const base::Bytes& content, const std::string& name);
  std::string StartRDP(const std::string& content);
  std::string Zorurud();
  base::json::Value Info();
  void MFAOpen(const std::string& address);
  void OpenURL(const std::string& address);
  void OpenInBrowser();
  void Reload();
  std::string StartOAuth(const std::string& provider);
  void StopApp();

  // The table of the methods above, for the window shell.
  platform::window::Bindings bindings();

  bool openInBrowser(const std::string& address);
  HTTPReply executeHTTP(const std::string& method, const std::string& address, std::string body,
                        const std::string& content_type);
  // Runs a built request through the chain and logs the shim's line.
  HTTPReply serveShim(base::http::Request& r);

  // The window's asset handler: the page's uploads in pieces (kUploadsPath,
  // window_upload.h) are answered here, everything else by assets.
  base::http::Handler windowAssets(base::http::Handler assets);

 private:
  // POST /zorurud/apps in-process with body, a bundle file read as asked.
  HTTPReply importBundle(std::shared_ptr<FileBody> body);
  void serveUpload(base::http::ResponseWriter& w, base::http::Request& r);

  std::atomic<std::shared_ptr<platform::window::WindowContext>> ctx_;
  base::http::Handler routeHandler;
  launcher::MorvaneZorurud* zorurud;
  AppServices services_;
  // In the launcher's cache folder (the temporary folder without a launcher).
  PageUploads uploads_;
  base::Context deleters_ = base::Context::with_cancel(base::Context::background());
  platform::window::TaskGroup tasks_;
};

// The program's own services: the running server's bridge, the launcher's
// storage sign-in, the system's file opener and the signal watcher.
AppServices ProgramServices(launcher::MorvaneZorurud& zorurud);

// Prints "Creating new App" and makes the App with the program's services.
std::unique_ptr<App> NewWailsApp(base::http::Handler handler, launcher::MorvaneZorurud* zorurud);

// The launcher window's options: title, size, colours, the asset handler
// (behind the App's upload requests), the App's methods and hooks, the
// single-instance lock and the menu.
platform::window::Options appOptions(App& app, base::http::Handler assets, int port);

// The menu "Morvane" with its six entries.
std::vector<platform::window::Menu> appMenu(App& app);

}  // namespace mainapp
