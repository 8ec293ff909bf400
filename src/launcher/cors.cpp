// Cross-origin answers for the window's own origins.
#include <algorithm>

#include "launcher/mo_launcher.h"
#include "platform/window/origins.h"

namespace launcher {

base::http::Handler webviewCORS(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string origin = r.headers.get("Origin");
    const auto& origins = platform::window::kWebviewOrigins;
    // An origin outside the list is not refused here. Its request still reaches next, only without
    // the header a browser needs before it lets the page read the answer.
    if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end()) {
      w.headers().set("Access-Control-Allow-Origin", origin);
      w.headers().add("Vary", "Origin");
      // Browsers send a preflight without the Secret header itself, so it is answered before the
      // gate can ask for it.
      if (r.method == "OPTIONS") {
        w.headers().set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
        w.headers().set("Access-Control-Allow-Headers", "Content-Type, Secret");
        w.write_header(204);
        return;
      }
    }
    next(w, r);
  };
}

base::http::Handler MorvaneZorurud::getHandler() { return webviewCORS(gate(router())); }

}  // namespace launcher
