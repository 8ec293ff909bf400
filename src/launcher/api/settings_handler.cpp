// GET and PUT /zorurud/settings.
#include "launcher/api/settings_handler.h"

#include "launcher/catalogue/settings.h"
#include "launcher/routing/reply.h"

namespace launcher::api {

using catalogue::encodeSettings;
using catalogue::Settings;
using routing::answerBodyTooLarge;
using routing::ApiRoutes;
using routing::route;

void SettingsHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(route({"GET"}, "/zorurud/settings", this, &SettingsHandler::getSettings));
  routes.push_back(route({"PUT"}, "/zorurud/settings", this, &SettingsHandler::updateSettings));
}

void SettingsHandler::getSettings(W& w, R&) {
  auto text = cache_.getSettingsJSON();
  if (!text) {
    w.write_header(500);
    return;
  }
  w.write_header(200);
  (void)w.write(*text);
}

void SettingsHandler::updateSettings(W& w, R& r) {
  auto body = r.read_body();
  if (!body && answerBodyTooLarge(w, body.error())) return;
  Settings s;
  if (!body || !base::json::decode_text(*body, s)) {
    w.write_header(400);
    return;
  }
  if (!cache_.saveSettingsJSON(encodeSettings(s))) {
    w.write_header(500);
    return;
  }
  w.write_header(200);
}

}  // namespace launcher::api
