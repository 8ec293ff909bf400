// The backend API client each agent connection carries, built for the
// platform host the page named.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "morvane/client.h"
#include "vmcontrol/connection/backend.h"

namespace vmserver {

class MorvaneBackend : public vmcontrol::connection::BackendClient {
 public:
  explicit MorvaneBackend(std::shared_ptr<morvane::Client> client) : client_(std::move(client)) {}
  const std::shared_ptr<morvane::Client>& Client() const { return client_; }

 private:
  std::shared_ptr<morvane::Client> client_;
};

// A client for host (TLS); responseHeaderTimeout zero means none;
// caCertsPEM, when given, replaces the system's roots. Fails with
// "morvane: no host specified for client" for an empty host.
base::Result<vmcontrol::connection::BackendClientPtr> NewMorvaneBackend(
    const std::string& host, std::chrono::nanoseconds responseHeaderTimeout = {}, const std::string& caCertsPEM = {});

}  // namespace vmserver
