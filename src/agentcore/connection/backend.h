// The backend API client a connection carries.
//
// The agent foundation only builds, holds and hands out the client; the
// services that call the backend reach it through the request context. The
// backend client library's client stands behind this interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace agentcore::connection {

class BackendClient {
 public:
  virtual ~BackendClient() = default;
};

using BackendClientPtr = std::shared_ptr<BackendClient>;

// Builds the client of one connection for the platform host, without
// contacting the backend.
using NewBackendClient = std::function<base::Result<BackendClientPtr>(const std::string& host)>;

}  // namespace agentcore::connection
