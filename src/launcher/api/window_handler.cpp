// The window from a browser tab or a second start: POST /zorurud/show and
// /zorurud/open-browser, both open.
#include "launcher/api/window_handler.h"

#include "base/text.h"
#include "launcher/api/gate.h"
#include "launcher/api/notice_page.h"
#include "launcher/routing/middleware.h"
#include "launcher/routing/reply.h"
#include "platform/window/window_context.h"

namespace launcher::api {

using routing::ApiRoutes;
using routing::httpErr;
using routing::isInProcess;
using routing::route;

void WindowHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(route({"POST"}, "/zorurud/show", this, &WindowHandler::showWindow, true));
  routes.push_back(route({"POST"}, "/zorurud/open-browser", this, &WindowHandler::openBrowser, true));
}

void WindowHandler::showWindow(W& w, R& r) {
  // An open route, so any web page could raise the window; a browser marks
  // such a request with its page's Origin or a cross-site Sec-Fetch-Site,
  // which the single-instance probe never sends.
  if (!isInProcess(r) && !sameOriginBrowserRequest(r)) {
    httpErr(w, "Morvane Zorurud: another site may not show the window", 403);
    return;
  }
  auto ctx = windows_.Context();
  if (!ctx) {
    httpErr(w, "no window to show yet", 503);
    return;
  }
  ctx->Show();
  ctx->Unminimise();
  ctx->BringToFront();
  w.headers().set("Content-Type", "application/json");
  w.write_header(200);
  (void)w.write(R"({"shown":true})");
}

void WindowHandler::openBrowser(W& w, R& r) {
  // A body past the limit gives no token, so the page's answer is the
  // stale-page one.
  auto body = r.read_body(4096);
  std::string token;
  std::string content_type = r.headers.get("Content-Type");
  if (body && base::starts_with_ci(content_type, "application/x-www-form-urlencoded")) {
    token = base::http::parse_query(*body).get("token");
  }
  if (token.empty() && body) token = r.query_value("token");
  if (pageToken_.empty() || !sameOriginBrowserRequest(r) || !base::secure_equals(token, pageToken_)) {
    httpErr(w, "This page is out of date; reload it and try again.", 403);
    return;
  }
  auto ctx = windows_.Context();
  if (!ctx) {
    httpErr(w, "The Morvane Zorurud window is not ready yet; try again in a moment.", 503);
    return;
  }
  ctx->BrowserOpenURL(browserURL_());
  NoticePage data;
  data.Opened = true;
  writeNoticePage(w, r, 200, data);
}

}  // namespace launcher::api
