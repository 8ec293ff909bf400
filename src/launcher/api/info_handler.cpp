/*
 * Answers two reads: the launcher's metadata, taken from the cache's database and sent as one JSON
 * object with a closing newline, and a fixed operating-system name. A metadata read that fails is
 * answered with 501 and the error text.
 */
#include "launcher/api/info_handler.h"

#include <map>

#include "base/json.h"
#include "base/sqlite.h"
#include "launcher/routing/reply.h"

namespace launcher::api {

using catalogue::GetLauncherMeta;
using routing::ApiRoutes;
using routing::bareReply;
using routing::route;

void InfoHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(route({"GET"}, "/zorurud/info", this, &InfoHandler::getMetadata, true));
  routes.push_back(route({"GET"}, "/zorurud/os", this, &InfoHandler::operatingSystem));
}

void InfoHandler::getMetadata(W& w, R&) {
  // A null database is turned into the same Result type as a failed query, so the single check
  // below covers both.
  auto meta = cache_.database ? GetLauncherMeta(*cache_.database)
                              : base::Result<std::map<std::string, std::string>>(
                                    base::fail(base::sqlite::database_closed_error()));
  if (!meta) {
    bareReply(w, 501, meta.error().text());
    return;
  }
  base::json::Value obj = base::json::Value::object();
  for (const auto& [k, v] : *meta) obj[k] = v;
  w.write_header(200);
  (void)w.write(base::json::write(obj) + "\n");
}

void InfoHandler::operatingSystem(W& w, R&) {
  w.write_header(200);
  (void)w.write("windows");
}

}  // namespace launcher::api
