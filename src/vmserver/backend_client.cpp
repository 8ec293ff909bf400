#include "vmserver/backend_client.h"

namespace vmserver {

base::Result<vmcontrol::connection::BackendClientPtr> NewMorvaneBackend(const std::string& host,
                                                                         std::chrono::nanoseconds responseHeaderTimeout) {
  morvane::ClientOptions opts;
  opts.Host = host;
  opts.ResponseHeaderTimeout = responseHeaderTimeout;
  TRY_ASSIGN(auto client, morvane::NewClient(opts));
  return std::make_shared<MorvaneBackend>(std::move(client));
}

}  // namespace vmserver
