// The /zorurud/apps handlers.
#include "launcher/catalogue/apps_handler.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/log.h"
#include "base/text.h"
#include "launcher/catalogue/app_bundle.h"
#include "launcher/catalogue/deployment_file.h"
#include "launcher/routing/reply.h"

namespace launcher::catalogue {

using routing::answerBodyTooLarge;
using routing::ApiRoutes;
using routing::bareReply;
using routing::httpErr;
using routing::jsonReply;
using routing::route;

// The three routes share one path and differ by method. They are bound to this object, so it must
// outlive the route table.
void AppsHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(route({"GET"}, "/zorurud/apps", this, &AppsHandler::getApps));
  routes.push_back(route({"POST"}, "/zorurud/apps", this, &AppsHandler::newApp));
  routes.push_back(route({"DELETE"}, "/zorurud/apps", this, &AppsHandler::deleteApp));
}

void AppsHandler::getApps(W& w, R&) {
  auto apps = cache_.getApplications();
  if (!apps) {
    httpErr(w,
            fmt::format("Could not read the installed applications from the launcher database ({}).",
                        apps.error().text()),
            500);
    return;
  }
  jsonReply(w, 200, base::json::encode(*apps));
}

// Works in a fixed order: stage the body in a file, verify it, read its build time, install it,
// then record its times. A bundle that fails the check is answered with 400 before
// installApplication() is reached.
void AppsHandler::newApp(W& w, R& r) {
  // A bundle may be far larger than any other body: it goes to a file as it
  // arrives, and is checked there.
  r.set_body_limit(kMaxBundleBytes);
  bool readFailed = false;
  // readFailed holds the outcome of the latest body read, so a staging error can be told apart as
  // a failed upload or a failed write. A request without a body reads as empty.
  auto staged = cache_.stageApplication([&, body = r.body](char* out, size_t n) -> base::Result<size_t> {
    auto got = body ? body->read(out, n) : base::Result<size_t>(0);
    readFailed = !got;
    return got;
  });
  if (!staged) {
    // Tested first, because an oversized body also counts as a failed read and would otherwise get
    // the general 500.
    if (answerBodyTooLarge(w, staged.error())) return;
    base::log::write(staged.error().text());
    if (readFailed) bareReply(w, 500, "An error occurred while scanning the application.");
    else bareReply(w, 500, "Failed to write new application to disk!");
    return;
  }
  base::log::printf("Received {} bytes of application data.\n", staged->size());
  auto meta = ExtractApplicationMetadataFromFile(staged->path());
  if (!meta) {
    base::log::write(meta.error().text());
    bareReply(w, 400, "The file you uploaded is either not a Morvane application, or has been tampered with.");
    return;
  }
  // 0 here means that the build time is unknown; the import goes on.
  int64_t built = ExtractBuildTimeFromFile(staged->path());
  auto file = cache_.installApplication(meta->Name, meta->Version, *staged);
  if (!file) {
    base::log::write(file.error().text());
    bareReply(w, 500, "Failed to write new application to disk!");
    return;
  }
  // One record supplies both the stored times and the reply, so the client sees what was recorded.
  AppVersionInfo info{meta->Name, meta->Version, built, cache_.nowUnix()};
  cache_.SetApplicationTimes(*file, info.Built, info.Installed);
  jsonReply(w, 201, base::json::encode(info));
}

// The body needs the name and version, which identify the application. The version lock is held
// until the return, so it covers the lookup, the database change and the removal of the file.
void AppsHandler::deleteApp(W& w, R& r) {
  AppVersionInfo app;
  auto body = r.read_body();
  if (!body && answerBodyTooLarge(w, body.error())) return;
  if (!body || !base::json::decode_text(*body, app)) {
    httpErr(w, "Request is not of type 'iApplication'.", 400);
    return;
  }
  base::log::printf("Deleting application '{}' version '{}'", app.Name, app.Version.String());
  auto version_lock = cache_.lockVersion(app.Name, app.Version);  // an import of it waits, or goes first
  // Looked up before the record goes, since the path is made from this ID and could not be found
  // afterwards.
  auto file = cache_.getApplicationFileID(app.Name, app.Version);
  if (!file) {
    if (file.error().has_code(kApplicationNotFound)) httpErr(w, "Application not found to delete.", 404);
    else httpErr(w, "Error looking up application file from database.", 500);
    return;
  }
  std::string path = cache_.applicationFilePath(*file);
  base::log::printf("Deleting application file '{}'", path);
  // The record goes before the file. If this step fails the file is untouched; if the file removal
  // fails, the application is already unlisted and the reply names the leftover path.
  if (auto st = cache_.deleteApplication(app.Name, app.Version); !st) {
    if (st.error().has_code(kApplicationNotFound)) httpErr(w, "Application not found to delete.", 404);
    else httpErr(w, "Error removing application from database.", 500);
    return;
  }
  // A file that is already gone counts as removed, because the wanted state is reached.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    httpErr(w,
            "Error deleting application file! It may have been removed by something else, or it may be floating in "
            "your computer, in which case you can manually delete it yourself: '" +
                path + "'.",
            500);
    return;
  }
  base::log::printf("Application '{}' version '{}' deleted path '{}'.", app.Name, app.Version.String(), path);
  bareReply(w, 200, "Application uninstalled!");
}

}  // namespace launcher::catalogue
