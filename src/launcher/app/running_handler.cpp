// Launching, reporting and stopping the running application.
#include "launcher/app/running_handler.h"

#include "base/log.h"
#include "base/text.h"
#include "launcher/app/app_server.h"
#include "launcher/catalogue/catalogue_records.h"
#include "launcher/catalogue/launch_config_merge.h"
#include "launcher/catalogue/reachability.h"
#include "launcher/routing/reply.h"
#include "platform/window/window_context.h"

namespace launcher::app {

using catalogue::classifyUpstreamFailure;
using catalogue::hostOf;
using catalogue::IVersion;
using catalogue::kApplicationFailedAuthentication;
using catalogue::kApplicationNotFound;
using catalogue::kBadApplicationFile;
using catalogue::kDeploymentFailedAuthentication;
using catalogue::kDeploymentNotFound;
using catalogue::mergeBackendConfiguration;
using catalogue::unreachableBecause;
using routing::answerBodyTooLarge;
using routing::ApiRoutes;
using routing::bareReply;
using routing::httpErr;
using routing::route;
using routing::sendJSON;

namespace {

// The body of a launch request; Version takes part in the bundle lookup together with Application,
// while Deployment is looked up by itself.
struct iLaunchRequest {
  std::string Application;
  std::string Deployment;
  IVersion Version;
};
ZR_JSON_FIELDS(iLaunchRequest, ZR_FIELD(Application, "application"), ZR_FIELD(Deployment, "deployment"),
               ZR_FIELD(Version, "version"))

struct iActiveApplication {
  std::string Application;
  std::string Deployment;
  std::string LogoURL;
  IVersion Version;
  // The base URL of the runs object, not an address taken from the launch configuration.
  std::string Address;
};
ZR_JSON_FIELDS(iActiveApplication, ZR_FIELD(Application, "application"), ZR_FIELD(Deployment, "deployment"),
               ZR_FIELD(LogoURL, "logoURL"), ZR_FIELD(Version, "version"), ZR_FIELD(Address, "address"))

void sendActive(base::http::ResponseWriter& w, const iActiveApplication& a) { sendJSON(w, a); }

}  // namespace

// The three methods share one path, so the HTTP method alone picks between reporting, launching
// and stopping.
void RunningHandler::addRoutes(ApiRoutes& routes) {
  auto active = route({"GET"}, "/zorurud/running", this, &RunningHandler::getActive);
  active.poll = true;  // the page's poll, every 2 s
  routes.push_back(std::move(active));
  routes.push_back(route({"POST"}, "/zorurud/running", this, &RunningHandler::launchApp));
  routes.push_back(route({"DELETE"}, "/zorurud/running", this, &RunningHandler::killActive));
}

// Claims the launch slot, finds the bundle and the deployment, merges in the backend's settings,
// starts the server and then publishes it. The checks run in that order, so a request with both a
// missing application and a missing deployment is told about the application.
void RunningHandler::launchApp(W& w, R& r) {
  if (!runs_->beginLaunch()) {
    bareReply(w, 409, "Application already running.");
    return;
  }
  // Every way out that does not reach the end leaves nothing running,
  // also when something throws.
  struct LaunchGuard {
    // Built after beginLaunch has succeeded, so a refused request cannot clear the slot that
    // another launch or application holds.
    AppRuns& runs;
    bool finished = false;
    ~LaunchGuard() {
      if (!finished) runs.finishLaunch(nullptr, {});
    }
  } guard{*runs_};

  auto body = r.read_body();
  if (!body) {
    // An oversized body has already been answered when this returns true; a second reply must not
    // follow.
    if (answerBodyTooLarge(w, body.error())) return;
    bareReply(w, 500, fmt::format("Failed to read request body ({}).", body.error().text()));
    return;
  }
  iLaunchRequest req;
  if (auto st = base::json::decode_text(*body, req); !st) {
    bareReply(w, 400, fmt::format("Bad request ({}).", st.error().text()));
    return;
  }

  // This comes before any record is changed, so a bundle that is missing or fails its check leaves
  // the update URL and last-launched mark as they were.
  auto path = cache_.getApplicationPath(req.Application, req.Version);
  if (!path) {
    base::log::printf("launch request: application {} version {} deployment {}", base::quote(req.Application),
                      req.Version.String(), base::quote(req.Deployment));
    base::log::printf("launch failed: {}", path.error().text());
    const base::Error& err = path.error();
    // The error code picks the answer: a failed authentication gives 401, a missing or unreadable
    // bundle 404, and anything else counts as a database failure with 500.
    if (err.has_code(kApplicationFailedAuthentication)) {
      bareReply(w, 401, "Application has been tampered with. Please reinstall.");
    } else if (err.has_code(kApplicationNotFound) || err.has_code(kBadApplicationFile)) {
      bareReply(w, 404, "The requested application is either missing or obstructed. Please reinstall.");
    } else {
      httpErr(w, fmt::format("Could not look the application up in the launcher database ({}).", err.text()), 500);
    }
    return;
  }

  constexpr std::string_view kDeploymentMissing = "The deployment you specified was not found. Try reinstalling it.";
  auto deployment = cache_.getDeployment(req.Deployment);
  if (!deployment) {
    if (deployment.error().has_code(kDeploymentNotFound)) {
      bareReply(w, 404, kDeploymentMissing);
    } else {
      httpErr(w, fmt::format("Could not read the deployment from the launcher database ({}).", deployment.error().text()),
              500);
    }
    return;
  }
  // The deployment can be reported missing at this second read as well, so both reads map that
  // code to the same 404 text.
  auto stored = cache_.getDeploymentConfiguration(req.Deployment);
  if (!stored) {
    const base::Error& err = stored.error();
    const std::string& text = err.text();
    if (err.has_code(kDeploymentNotFound)) {
      bareReply(w, 404, kDeploymentMissing);
    } else if (err.has_code(kDeploymentFailedAuthentication)) {
      httpErr(w, "The stored configuration of this deployment failed verification. Please reinstall the deployment.",
              401);
    } else {
      httpErr(w, fmt::format("Could not read the deployment configuration from the launcher database ({}).", text), 500);
    }
    return;
  }

  types::LaunchConfig config = *stored;
  // Set before the merge, because the merge works on this copy and its result replaces it.
  config.Wails = runs_->wails();
  auto merged = mergeBackendConfiguration(*deploymentInfo_, config);
  // Taken over even when the merge reports an error, since the launch may go on with it and the
  // host named below is read from it.
  config = std::move(merged.config);
  // Only the three certificate failures listed here stop the launch, with a 502. With another
  // failure, such as a kind that does not match these names, the application starts with the
  // configuration the merge returned.
  if (merged.error) {
    auto failure = classifyUpstreamFailure(*merged.error);
    if (failure.Kind == "certificate-expired" || failure.Kind == "certificate-not-yet-valid" ||
        failure.Kind == "certificate-wrong-host") {
      auto record = unreachableBecause(failure.Kind, failure.Certificate, failure.Cause, hostOf(config.BaseURL));
      httpErr(w, record.Message, 502);
      return;
    }
  }
  // Without a backend result the stored update URL is left alone instead of being overwritten with
  // an empty one.
  if (merged.backend) cache_.setUpdateURL(req.Deployment, merged.backend->UpdateURL);
  cache_.setLastLaunched(req.Deployment);

  // The server gets a configuration object of its own; the local one is still needed for the logo
  // in the reply.
  auto server = spawnApplicationServer(runs_->nextRun(), *path, std::make_shared<types::LaunchConfig>(config));
  if (!server) {
    base::log::printf("error launching application: {}", server.error().text());
    httpErr(w, fmt::format("An unknown error occurred during application launch: {}", server.error().text()), 500);
    return;
  }
  // Publishes the server and version, which getActive reports from then on. The guard is disarmed
  // straight after, so a problem in the window steps or the reply no longer undoes the launch.
  runs_->finishLaunch(*server, req.Version);
  guard.finished = true;

  iActiveApplication reply{req.Application, req.Deployment, config.LogoURL, req.Version, runs_->baseURL()};
  if (runs_->wails()) {
    // The launcher's geometry must be saved before the application's is applied; the other way
    // round, the application's size would be stored as the launcher's. The reload comes last, when
    // the server is published and the window has its size.
    windows_.RememberLauncherWindow();
    windows_.ApplyAppWindowGeometry();
    if (auto ctx = windows_.Context()) ctx->ReloadApp();
  }
  sendActive(w, reply);
}

// Application and deployment come from the server's configuration here, whereas launchApp echoes
// the request; the version comes from the runs object in this case.
void RunningHandler::getActive(W& w, R&) {
  auto [server, version] = runs_->runningApp();
  if (!server) {
    // Nothing running is a normal answer to the poll, so it is a 200 with an empty object and not
    // an error.
    w.write_header(200);
    (void)w.write("{}");
    return;
  }
  const auto& c = *server->configuration;
  sendActive(w, {c.Application, c.Deployment, c.LogoURL, version, runs_->baseURL()});
}

void RunningHandler::killActive(W& w, R&) {
  // Claims the stop, so the busy case must be tested first: it means another launch or stop is
  // under way, while a null server without it means there is nothing to stop.
  auto [server, busy_now] = runs_->beginStop();
  if (busy_now) {
    httpErr(w, "An application is being launched or stopped; try again.", 409);
    return;
  }
  if (!server) {
    httpErr(w, "No running application to stop.", 412);
    return;
  }
  // Saved while the window still has the application's geometry. The run is marked finished only
  // after its server has stopped.
  windows_.RememberAppWindow();
  (void)server->stop();
  runs_->finishStop(true);
  bareReply(w, 200, "Successfully shut down application!");
}

}  // namespace launcher::app
