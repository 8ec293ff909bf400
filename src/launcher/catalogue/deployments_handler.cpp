// The /zorurud/deployments handlers.
#include "launcher/catalogue/deployments_handler.h"

#include <iostream>

#include "base/log.h"
#include "base/text.h"
#include "launcher/catalogue/deployment_file.h"
#include "launcher/catalogue/reachability.h"
#include "launcher/routing/reply.h"

namespace launcher::catalogue {

using routing::answerBodyTooLarge;
using routing::ApiRoutes;
using routing::bareReply;
using routing::httpErr;
using routing::jsonReply;
using routing::route;

// The cache is kept by reference and not owned, so it must outlive this handler.
DeploymentsHandler::DeploymentsHandler(const metaCache& cache, std::shared_ptr<base::http::Client> reachability_client)
    : cache_(cache), reachabilityClient_(std::move(reachability_client)) {}

// Four routes share one path and differ by HTTP method alone. Each is bound to this, so the
// handler must stay alive, at the same address, for as long as the routes can be called.
void DeploymentsHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(route({"GET"}, "/zorurud/deployments", this, &DeploymentsHandler::getDeployments));
  routes.push_back(route({"POST"}, "/zorurud/deployments", this, &DeploymentsHandler::newDeployment));
  routes.push_back(route({"PUT"}, "/zorurud/deployments", this, &DeploymentsHandler::setPreferredApplicationVersion));
  routes.push_back(route({"DELETE"}, "/zorurud/deployments", this, &DeploymentsHandler::deleteDeployment));
  routes.push_back(
      route({"GET"}, "/zorurud/deployments/reachability", this, &DeploymentsHandler::getDeploymentReachability));
}

void DeploymentsHandler::getDeployments(W& w, R& r) {
  std::cout << "GET /zorurud/deployments path: " << base::quote(r.path) << "\n" << std::flush;
  auto deps = cache_.getDeployments();
  // The error text from the cache goes into the 500 reply, so the user sees the cause and not just
  // the status.
  if (!deps) {
    httpErr(w,
            fmt::format("Could not read the installed deployments from the launcher database ({}).",
                        deps.error().text()),
            500);
    return;
  }
  jsonReply(w, 200, base::json::encode(*deps), "\n");
}

void DeploymentsHandler::newDeployment(W& w, R& r) {
  auto body = r.read_body(kMaxDeploymentFileBytes);
  if (!body) {
    // A true result means the reply for an oversized body has already been written, so nothing
    // more may be sent. Other read failures fall through to the 400.
    if (answerBodyTooLarge(w, body.error())) return;
    bareReply(w, 400, "Bad file upload, could not process request.");
    return;
  }
  auto content = parseDeployment(*body);
  if (!content) {
    base::log::write(content.error().text());
    // The two codes stand for files that could not be understood and give 400; every other parse
    // failure gives 401. The detail goes to the log, while the client gets a fixed sentence.
    if (content.error().has_code(kBadLaunchConfiguration) || content.error().has_code(kBadDeploymentSignaturePEM))
      bareReply(w, 400, "Malformed configuration file, does not follow standard.");
    else
      bareReply(w, 401, "This configuration has been tampered with. Installation refused.");
    return;
  }
  // Reached only after parseDeployment has accepted the file. The cache can still reject the
  // configuration with kBadLaunchConfiguration, which is the client's fault (400); the rest counts
  // as a storage failure (500).
  auto stored = cache_.newDeployment(content->configuration, content->signature, content->certificateChain);
  if (!stored) {
    if (stored.error().has_code(kBadLaunchConfiguration))
      httpErr(w, "Malformed configuration file, does not follow standard.", 400);
    else
      httpErr(w, fmt::format("Could not save the deployment in the launcher database ({}).", stored.error().text()),
              500);
    return;
  }
  // The status tells the two outcomes apart: 200 when the deployment was there before, 201 when it
  // is new. The stored record is sent either way.
  jsonReply(w, stored->existed ? 200 : 201, base::json::encode(stored->record));
}

void DeploymentsHandler::setPreferredApplicationVersion(W& w, R& r) {
  iUpdatePreferredAppVersionRequest req;
  auto body = r.read_body();
  if (!body && answerBodyTooLarge(w, body.error())) return;
  // A body that could not be read is folded into the same status as a decoding error, so both
  // leave through the one 400 below. Oversized bodies were answered before this.
  base::Status st = body ? base::json::decode_text(*body, req) : base::Status(base::fail(body.error()));
  if (!st) {
    bareReply(w, 400, "bad json: " + st.error().text());
    return;
  }
  // No error code is examined here, unlike in deleteDeployment: each failure to save is a 500 with
  // its text.
  if (auto saved = cache_.setPreferredApplicationVersion(req.Deployment, req.AppVersion); !saved) {
    bareReply(w, 500, "error saving preferred application version to database: " + saved.error().text());
    return;
  }
  w.write_header(200);
}

void DeploymentsHandler::deleteDeployment(W& w, R& r) {
  auto body = r.read_body();
  if (!body) {
    if (answerBodyTooLarge(w, body.error())) return;
    httpErr(w, "Could not read request body.", 400);
    return;
  }
  // The body is handed on unchanged as the name to delete, without JSON decoding, so a client
  // sends the bare name.
  if (auto st = cache_.deleteDeployment(*body); !st) {
    if (st.error().has_code(kDeploymentNotFound)) httpErr(w, "Deployment not found to delete.", 404);
    else httpErr(w, "Error removing deployment from database.", 500);
    return;
  }
  bareReply(w, 200, "Deployment uninstalled!");
}

void DeploymentsHandler::getDeploymentReachability(W& w, R& r) {
  std::string name = r.query_value("name");
  // The address to probe is looked up by name and not taken from the request. An unknown name ends
  // here with 404, before any network traffic.
  auto baseURL = cache_.deploymentBaseURL(name);
  if (!baseURL) {
    if (baseURL.error().has_code(kDeploymentNotFound)) {
      httpErr(w, fmt::format("There is no deployment named {}.", base::quote(name)), 404);
    } else {
      httpErr(w, fmt::format("Could not read the deployment from the launcher database ({}).", baseURL.error().text()),
              500);
    }
    return;
  }
  w.headers().set("Content-Type", "application/json");
  // The outcome of the probe travels inside the record, so the reply is 200 even when the backend
  // did not answer. The HTTP status speaks only for the lookup.
  backendReachability record = probeBackend(r.context, *reachabilityClient_, *baseURL);
  std::string body = base::json::write(base::json::encode(record)) + "\n";
  w.write_header(200);
  (void)w.write(body);
}

}  // namespace launcher::catalogue
