// The installed deployments: /zorurud/deployments and the reachability of
// a deployment's backend.
#pragma once

#include <memory>

#include "base/http.h"
#include "base/http_client.h"
#include "launcher/catalogue/meta_cache.h"
#include "launcher/routing/routes.h"

namespace launcher::catalogue {

// Keeps no deployment data of its own: each request goes to the cache, and the handlers turn its
// error codes into HTTP statuses.
class DeploymentsHandler : public routing::ApiResource {
 public:
  DeploymentsHandler(const metaCache& cache, std::shared_ptr<base::http::Client> reachability_client);
  void addRoutes(routing::ApiRoutes& routes) override;

  void getDeployments(base::http::ResponseWriter& w, base::http::Request& r);
  void newDeployment(base::http::ResponseWriter& w, base::http::Request& r);
  void setPreferredApplicationVersion(base::http::ResponseWriter& w, base::http::Request& r);
  void deleteDeployment(base::http::ResponseWriter& w, base::http::Request& r);
  void getDeploymentReachability(base::http::ResponseWriter& w, base::http::Request& r);

 private:
  // Not owned. Installing and deleting also go through this const reference, so const here does
  // not mean that the stored data stays the same.
  const metaCache& cache_;
  // Used for the reachability probe alone.
  std::shared_ptr<base::http::Client> reachabilityClient_;
};

}  // namespace launcher::catalogue
