#include "vmserver/backend_client.h"

namespace vmserver {

base::Result<agentcore::connection::BackendClientPtr> NewMorvaneBackend(const std::string& host,
                                                                        std::chrono::nanoseconds responseHeaderTimeout,
                                                                        const std::string& caCertsPEM) {
  morvane::ClientOptions opts;
  opts.Host = host;
  opts.ResponseHeaderTimeout = responseHeaderTimeout;
  opts.CACertsPEM = caCertsPEM;
  TRY_ASSIGN(auto client, morvane::NewClient(opts));
  return std::make_shared<MorvaneBackend>(std::move(client));
}

}  // namespace vmserver
