// The backend API client each agent connection carries, built for the
// platform host the page named.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agentcore/connection/backend.h"
#include "agentcore/connection/morvane_backend.h"
#include "base/error.h"
#include "morvane/client.h"

namespace vmserver {

// The one kind the file operators find in a request context
// (MorvaneFromContext); a second class would leave them without a client.
using MorvaneBackend = agentcore::connection::MorvaneBackend;

// A client for host (TLS); responseHeaderTimeout zero means none;
// caCertsPEM, when given, replaces the system's roots. Fails with
// "morvane: no host specified for client" for an empty host.
base::Result<agentcore::connection::BackendClientPtr> NewMorvaneBackend(
    const std::string& host, std::chrono::nanoseconds responseHeaderTimeout = {}, const std::string& caCertsPEM = {});

}  // namespace vmserver
