// The backend client library's client as the backend client a connection
// carries, and its look-up from a request context.
#pragma once

#include <memory>

#include "agentcore/connection/backend.h"
#include "agentcore/connection/context.h"
#include "base/context.h"
#include "morvane/client.h"

namespace agentcore::connection {

class MorvaneBackend final : public BackendClient {
 public:
  explicit MorvaneBackend(std::shared_ptr<morvane::Client> client) : client_(std::move(client)) {}
  const std::shared_ptr<morvane::Client>& Client() const { return client_; }

 private:
  std::shared_ptr<morvane::Client> client_;
};

// The library's client of the request's connection; null when the request
// carries none or another kind.
inline std::shared_ptr<morvane::Client> MorvaneFromContext(const base::Context& ctx) {
  auto b = std::dynamic_pointer_cast<MorvaneBackend>(MorvaneClientFromContext(ctx));
  return b ? b->Client() : nullptr;
}

}  // namespace agentcore::connection
