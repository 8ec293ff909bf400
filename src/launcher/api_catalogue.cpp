// The /zorurud/apps and /zorurud/deployments handlers.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/log.h"
#include "base/text.h"
#include "launcher/app_bundle.h"
#include "launcher/deployment_file.h"
#include "launcher/mo_launcher.h"
#include "launcher/reply.h"

namespace launcher {
namespace {

// A JSON reply without a content type of its own.
void json_reply(base::http::ResponseWriter& w, int status, const base::json::Value& v, std::string_view end = {}) {
  w.write_header(status);
  (void)w.write(base::json::write(v) + std::string(end));
}

}  // namespace

void MorvaneZorurud::getApps(W& w, R&) {
  auto apps = Cache.getApplications();
  if (!apps) {
    httpErr(w,
            fmt::format("Could not read the installed applications from the launcher database ({}).",
                        apps.error().text()),
            500);
    return;
  }
  json_reply(w, 200, base::json::encode(*apps));
}

void MorvaneZorurud::newApp(W& w, R& r) {
  auto body = r.read_body();
  if (!body) {
    bareReply(w, 500, "An error occurred while scanning the application.");
    return;
  }
  base::log::printf("Received {} bytes of application data.\n", body->size());
  auto meta = ExtractApplicationMetadata(*body);
  if (!meta) {
    base::log::write(meta.error().text());
    bareReply(w, 400, "The file you uploaded is either not a Morvane application, or has been tampered with.");
    return;
  }
  auto file = Cache.installApplication(meta->Name, meta->Version, *body);
  if (!file) {
    base::log::write(file.error().text());
    bareReply(w, 500, "Failed to write new application to disk!");
    return;
  }
  AppVersionInfo info{meta->Name, meta->Version, ExtractBuildTime(*body), Cache.nowUnix()};
  Cache.SetApplicationTimes(*file, info.Built, info.Installed);
  json_reply(w, 201, base::json::encode(info));
}

void MorvaneZorurud::deleteApp(W& w, R& r) {
  AppVersionInfo app;
  auto body = r.read_body();
  if (!body || !base::json::decode_text(*body, app)) {
    httpErr(w, "Request is not of type 'iApplication'.", 400);
    return;
  }
  base::log::printf("Deleting application '{}' version '{}'", app.Name, app.Version.String());
  auto version_lock = Cache.lockVersion(app.Name, app.Version);  // an import of it waits, or goes first
  auto file = Cache.getApplicationFileID(app.Name, app.Version);
  if (!file) {
    if (file.error().has_code(kApplicationNotFound)) httpErr(w, "Application not found to delete.", 404);
    else httpErr(w, "Error looking up application file from database.", 500);
    return;
  }
  std::string path = Cache.applicationFilePath(*file);
  base::log::printf("Deleting application file '{}'", path);
  if (auto st = Cache.deleteApplication(app.Name, app.Version); !st) {
    if (st.error().has_code(kApplicationNotFound)) httpErr(w, "Application not found to delete.", 404);
    else httpErr(w, "Error removing application from database.", 500);
    return;
  }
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

void MorvaneZorurud::getDeployments(W& w, R& r) {
  std::cout << "GET /zorurud/deployments path: " << base::quote(r.path) << "\n" << std::flush;
  auto deps = Cache.getDeployments();
  if (!deps) {
    httpErr(w,
            fmt::format("Could not read the installed deployments from the launcher database ({}).",
                        deps.error().text()),
            500);
    return;
  }
  json_reply(w, 200, base::json::encode(*deps), "\n");
}

void MorvaneZorurud::newDeployment(W& w, R& r) {
  auto body = r.read_body();
  if (!body) {
    bareReply(w, 400, "Bad file upload, could not process request.");
    return;
  }
  auto content = parseDeployment(*body);
  if (!content) {
    base::log::write(content.error().text());
    if (content.error().has_code(kBadLaunchConfiguration) || content.error().has_code(kBadDeploymentSignaturePEM))
      bareReply(w, 400, "Malformed configuration file, does not follow standard.");
    else
      bareReply(w, 401, "This configuration has been tampered with. Installation refused.");
    return;
  }
  auto stored = Cache.newDeployment(content->configuration, content->signature, content->certificateChain);
  if (!stored) {
    if (stored.error().has_code(kBadLaunchConfiguration))
      httpErr(w, "Malformed configuration file, does not follow standard.", 400);
    else
      httpErr(w, fmt::format("Could not save the deployment in the launcher database ({}).", stored.error().text()),
              500);
    return;
  }
  json_reply(w, stored->existed ? 200 : 201, base::json::encode(stored->record));
}

void MorvaneZorurud::setPreferredApplicationVersion(W& w, R& r) {
  iUpdatePreferredAppVersionRequest req;
  auto body = r.read_body();
  base::Status st = body ? base::json::decode_text(*body, req) : base::Status(base::fail(body.error()));
  if (!st) {
    bareReply(w, 400, "bad json: " + st.error().text());
    return;
  }
  if (auto saved = Cache.setPreferredApplicationVersion(req.Deployment, req.AppVersion); !saved) {
    bareReply(w, 500, "error saving preferred application version to database: " + saved.error().text());
    return;
  }
  w.write_header(200);
}

void MorvaneZorurud::deleteDeployment(W& w, R& r) {
  auto body = r.read_body();
  if (!body) {
    httpErr(w, "Could not read request body.", 400);
    return;
  }
  if (auto st = Cache.deleteDeployment(*body); !st) {
    if (st.error().has_code(kDeploymentNotFound)) httpErr(w, "Deployment not found to delete.", 404);
    else httpErr(w, "Error removing deployment from database.", 500);
    return;
  }
  bareReply(w, 200, "Deployment uninstalled!");
}

}  // namespace launcher
