// The transports of the three outbound clients, read back from the options
// each builds its HTTP client with.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "launcher/api/cors_proxy.h"
#include "morvane/client.h"
#include "users/cloud/transport.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TransportSettings, EachClientsConnectionsAndLimits) {
  auto backend = morvane::newClientImpl({.Host = "backend.invalid"});
  ASSERT_TRUE(backend) << backend.error().text();
  struct Case {
    std::string client;
    base::http::ClientOptions got;
    size_t idle, idlePerHost;
    milliseconds connect, tlsHandshake, responseHeader, stall;
  };
  const std::vector<Case> cases = {
      {"backend", (*backend)->httpCli().options(), 100, 16, seconds(30), seconds(10), milliseconds(0), seconds(60)},
      {"storage providers", users::cloud::providerClientOptions({}), 100, 8, seconds(30), seconds(10), seconds(60),
       seconds(60)},
      {"CORS proxy", launcher::api::proxyClientOptions({}), 32, 0, seconds(30), seconds(10), milliseconds(0),
       milliseconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.connection_cache, c.idle) << c.client;
    EXPECT_EQ(c.got.idle_per_host, c.idlePerHost) << c.client;
    EXPECT_EQ(c.got.connect_timeout, c.connect) << c.client;
    EXPECT_EQ(c.got.tls_handshake_timeout, c.tlsHandshake) << c.client;
    EXPECT_EQ(c.got.response_header_timeout, c.responseHeader) << c.client;
    EXPECT_EQ(c.got.stall_timeout, c.stall) << c.client;
    EXPECT_TRUE(c.got.http2) << c.client;
    EXPECT_TRUE(c.got.proxy_from_environment) << c.client;
  }
}

}  // namespace
