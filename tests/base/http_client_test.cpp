#include "base/http_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include "fakes/backend/fake_backend.h"
#include "fakes/upstream/loopback_server.h"

namespace base::http {
namespace {

using json::Value;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fake_) {
      auto fb = fakes::FakeBackend::start();
      ASSERT_TRUE(fb) << fb.error().text();
      fake_ = std::move(*fb);
    }
  }
  void SetUp() override { ASSERT_TRUE(fake_->reset()); }
  fakes::FakeBackend& fake() { return *fake_; }
  void rule(const Value& r) { ASSERT_TRUE(fake_->add_rule(r)); }
  ClientOptions trusting() {
    ClientOptions o;
    o.ca_certs_pem = fake_->ca_pem();
    return o;
  }
  static inline std::unique_ptr<fakes::FakeBackend> fake_;
};

TEST_F(HttpClientTest, StreamedBodiesGoWithTheirExactLength) {
  rule({{"path", "/up"}, {"responses", {{{"status", 201}, {"body", "stored"}}}}});
  Client client(trusting());
  std::string prefix = "--b\r\n", chunk(100000, 'c'), suffix = "\r\n--b--\r\n";
  ClientRequest req;
  req.method = "PUT";
  req.url = fake().https_url() + "/up";
  req.source = pieces_body({prefix, chunk, suffix});
  req.headers.set("Content-Type", "multipart/form-data; boundary=b");
  auto resp = client.send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "stored");
  auto recs = fake().requests();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  const auto& r = recs->front();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, prefix + chunk + suffix);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(prefix.size() + chunk.size() + suffix.size()));
  EXPECT_EQ(r.header("Expect"), "");
  EXPECT_EQ(r.header("Accept"), "");
  EXPECT_EQ(r.header("Transfer-Encoding"), "");
}

TEST_F(HttpClientTest, BodylessPostCarriesZeroLengthAndNoFormType) {
  rule({{"path", "/p"}, {"responses", {{{"status", 200}}}}});
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = fake().http_url() + "/p";
  ASSERT_TRUE(client.send(req));
  auto r = fake().requests()->front();
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.header("Content-Type"), "");
}

// Dot segments reach the server as written: collapsing them would send the
// request to another resource than the caller named.
TEST_F(HttpClientTest, PathsGoOutAsWritten) {
  Client client;
  const std::vector<std::string> targets = {"/vm/machines/../drives/d1", "/a/./b", "/a/%2E%2E/b", "/a/..",
                                            "/x/../y?q=../z"};
  for (const auto& target : targets) {
    ClientRequest req;
    req.method = "DELETE";
    req.url = fake().http_url() + target;
    ASSERT_TRUE(client.send(req)) << target;
  }
  auto recs = fake().requests();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), targets.size());
  for (size_t i = 0; i < targets.size(); ++i) EXPECT_EQ((*recs)[i].target, targets[i]);
}

TEST_F(HttpClientTest, StreamedReplies) {
  rule({{"path", "/down"}, {"responses", {{{"status", 200}, {"body", std::string(300000, 'd')}}}}});
  Client client;
  ClientRequest req;
  req.url = fake().http_url() + "/down";
  int status = 0;
  size_t got = 0;
  req.on_head = [&](const ClientResponse& head) -> Status {
    status = head.status;
    return {};
  };
  req.on_body = [&](std::string_view piece) -> Status {
    got += piece.size();
    return {};
  };
  auto resp = client.send(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, 300000u);
  EXPECT_TRUE(resp->body.empty());

  req.on_body = [](std::string_view) -> Status { return fail("disk full"); };
  auto stopped = client.send(req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disk full");

  ClientRequest limited;
  limited.url = req.url;
  EXPECT_EQ(client.send(limited, 1000).error().text(), "http: response body too large");
}

// One client's requests share handles and connections: nothing of one
// request's method, headers, body or reply callbacks reaches the next.
TEST_F(HttpClientTest, RequestsInSequenceCarryNothingOfTheOnesBefore) {
  rule({{"method", "*"}, {"prefix", "/seq/"}, {"responses", {{{"status", 200}, {"body", "reply"}}}}});
  struct Step {
    std::string method, header, body;
    bool streamed_body, streamed_reply;
  } steps[] = {
      {"PUT", "X-First", "put body", true, false},
      {"GET", "", "", false, true},
      {"POST", "X-Third", "post body", false, false},
      {"HEAD", "", "", false, false},
      {"DELETE", "", "", false, false},
      {"PATCH", "X-Sixth", "patch body", true, true},
      {"GET", "", "", false, false},
  };
  Client client(trusting());
  std::string streamed;  // the streamed pieces outlive each request
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(std::to_string(i) + " " + s.method);
    ClientRequest req;
    req.method = s.method;
    req.url = fake().https_url() + "/seq/" + std::to_string(i);
    if (!s.header.empty()) req.headers.set(s.header, "yes");
    if (s.streamed_body) req.source = pieces_body({s.body});
    else req.body = s.body;
    std::string pieces;
    if (s.streamed_reply) req.on_body = [&](std::string_view p) -> Status {
      pieces.append(p);
      return {};
    };
    auto resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    std::string want = s.method == "HEAD" ? "" : "reply";
    EXPECT_EQ(s.streamed_reply ? pieces : resp->body, want);
    if (s.streamed_reply) {
      EXPECT_EQ(resp->body, "");
    }
  }
  auto recs = fake().requests();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const auto& r = (*recs)[i];
    SCOPED_TRACE(std::to_string(i) + " " + s.method);
    EXPECT_EQ(r.method, s.method);
    EXPECT_EQ(r.path, "/seq/" + std::to_string(i));
    EXPECT_EQ(r.body, s.body);
    bool sends = !s.body.empty() || s.method == "POST" || s.method == "PUT" || s.method == "PATCH";
    EXPECT_EQ(r.header("Content-Length"), sends ? std::to_string(s.body.size()) : "");
    for (const auto& other : steps) {
      if (!other.header.empty()) {
        EXPECT_EQ(r.header(other.header), other.header == s.header ? "yes" : "");
      }
    }
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneClientEachGetTheirOwnReply) {
  constexpr int kThreads = 8, kEach = 6;
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kEach; ++k) {
      std::string id = std::to_string(t) + "-" + std::to_string(k);
      rule({{"path", "/c/" + id}, {"responses", {{{"status", 200}, {"body", "reply " + id}}}}});
    }
  ClientOptions o = trusting();
  o.connection_cache = 3;  // fewer than the requests at once: handles come and go
  Client client(o);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        std::string id = std::to_string(t) + "-" + std::to_string(k);
        ClientRequest req;
        req.method = k % 2 ? "POST" : "GET";
        req.url = fake().https_url() + "/c/" + id;
        req.body = k % 2 ? "body " + id : "";
        auto resp = client.send(req);
        if (!resp) failures[t] += id + ": " + resp.error().text() + "\n";
        else if (resp->status != 200 || resp->body != "reply " + id)
          failures[t] += id + ": " + std::to_string(resp->status) + " " + resp->body + "\n";
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto recs = fake().requests();
  ASSERT_TRUE(recs);
  EXPECT_EQ(recs->size(), size_t{kThreads * kEach});
  for (const auto& r : *recs) {
    std::string id = r.path.substr(3);
    EXPECT_EQ(r.body, r.method == "POST" ? "body " + id : "") << r.path;
  }
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
  rule({{"path", "/hang"}, {"responses", {{{"hang", true}}}}});
  rule({{"path", "/reset"}, {"responses", {{{"reset", true}}}}});
  ClientOptions header_limited;
  header_limited.response_header_timeout = std::chrono::milliseconds(300);
  ClientOptions whole_limited;
  whole_limited.timeout = std::chrono::milliseconds(400);
  ClientOptions guarded;
  guarded.dial_guard = [](const std::string& ip, uint16_t) -> Status { return fail("address " + ip + " refused"); };

  struct Case {
    std::string name;
    ClientOptions opts;
    std::string url;
    Context ctx;
    TransportFailure kind;
    std::string text;  // exact when not empty
    std::string_view code = {};
  };
  Context cancelled = Context::with_cancel(Context::background());
  cancelled.cancel();
  std::vector<Case> cases = {
      {"refused", {}, "http://127.0.0.1:1/", Context::background(), TransportFailure::kRefused, ""},
      {"header timeout", header_limited, fake().http_url() + "/hang", Context::background(), TransportFailure::kTimeout,
       "timeout awaiting response headers"},
      {"whole timeout", whole_limited, fake().http_url() + "/hang", Context::background(), TransportFailure::kTimeout, ""},
      {"deadline", {}, fake().http_url() + "/hang", Context::with_timeout(Context::background(), std::chrono::milliseconds(300)),
       TransportFailure::kCancelled, "context deadline exceeded", kDeadlineExceededCode},
      {"cancelled before sending", {}, fake().http_url() + "/hang", cancelled, TransportFailure::kCancelled,
       "context canceled", kCanceledCode},
      {"reset", {}, fake().http_url() + "/reset", Context::background(), TransportFailure::kOther, ""},
      {"dial guard", guarded, fake().http_url() + "/", Context::background(), TransportFailure::kBlocked,
       "address 127.0.0.1 refused"},
      {"dns", {}, "http://no-such-host.invalid/", Context::background(), TransportFailure::kDns, ""},
  };
  for (auto& c : cases) {
    Client client(c.opts);
    ClientRequest req;
    req.url = c.url;
    req.context = c.ctx;
    auto r = client.send(req);
    ASSERT_FALSE(r) << c.name;
    auto* d = r.error().find<TransportErrorDetail>();
    ASSERT_NE(d, nullptr) << c.name << ": " << r.error().text();
    EXPECT_EQ(d->kind, c.kind) << c.name << ": " << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": the context's code, for callers that decide by it";
  }
}

TEST_F(HttpClientTest, UntrustedServerGivesTheVerifyResultAndLeaf) {
  Client system_roots;  // the fake's CA is not among them
  ClientRequest req;
  req.url = fake().https_url() + "/info";
  auto r = system_roots.send(req);
  ASSERT_FALSE(r);
  auto* d = r.error().find<TransportErrorDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, TransportFailure::kTls);
  EXPECT_EQ(d->x509_verify_result, 20);  // unable to get local issuer certificate
  EXPECT_FALSE(d->peer_leaf_der.empty());

  ClientOptions junk_roots;
  junk_roots.ca_certs_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  Client no_roots(junk_roots);
  auto j = no_roots.send(req);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().find<TransportErrorDetail>()->kind, TransportFailure::kTls);

  Client trusted(trusting());
  auto ok = trusted.send(req);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HttpClientTest, CookieJarAndTheRequestsOwnCookies) {
  rule({{"prefix", "/"}, {"responses", {{{"status", 200}}}}});
  rule({{"path", "/set"},
        {"responses",
         {{{"status", 200},
           {"headers", Value::array({Value::array({"Set-Cookie", "A=1; Path=/"}), Value::array({"Set-Cookie", "S=2; Secure"}),
                                     Value::array({"Set-Cookie", "D=3; Domain=com"})})}}}}});
  ClientOptions with_jar;
  with_jar.cookie_jar = true;
  Client client(with_jar);
  ClientRequest set;
  set.url = fake().http_url() + "/set";
  ASSERT_TRUE(client.send(set));
  ClientRequest plain;
  plain.url = fake().http_url() + "/next";
  ASSERT_TRUE(client.send(plain));
  ClientRequest own = plain;
  own.cookies = {{"A", "mine"}, {"B", "x"}};
  ASSERT_TRUE(client.send(own));
  Client no_jar;
  ASSERT_TRUE(no_jar.send(plain));
  auto recs = fake().requests();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 4u);
  EXPECT_EQ((*recs)[1].cookie_lines(), std::vector<std::string>{"A=1"});  // not Secure over http, not a public suffix
  EXPECT_EQ((*recs)[2].cookie_lines(), std::vector<std::string>{"A=mine; B=x"});
  EXPECT_TRUE((*recs)[3].cookie_lines().empty());
}

TEST_F(HttpClientTest, ExplicitProxyTunnelsTLS) {
  ClientOptions o = trusting();
  o.proxy = "http://127.0.0.1:" + std::to_string(fake().proxy_port());
  Client client(o);
  ClientRequest req;
  req.url = fake().https_url() + "/info";
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  auto recs = fake().requests();
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].server, "proxy");
  EXPECT_EQ((*recs)[0].method, "CONNECT");
  EXPECT_EQ((*recs)[0].target, fake().https_host());
}

// A loopback listener that never accepts: the kernel completes TCP
// set-ups into its queue, and past a full queue it drops them.
class SilentListener {
 public:
  explicit SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("silent listener");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  // Fills the queue (a backlog of 0 holds one) so that later set-ups hang.
  void fill() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("fill");
    fillers_.push_back(fd);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// The TLS handshake has a limit of its own beside the connect limit; without
// one it falls under the connect limit.
TEST(HttpClientSetUp, TlsHandshakeAndConnectLimits) {
  struct Case {
    std::string name;
    std::chrono::milliseconds connect, tls;
    bool full_queue;  // TCP set-up hangs; else the handshake does
    std::string text;  // exact when not empty
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"handshake past its own limit", milliseconds(30000), milliseconds(300), false, "TLS handshake timeout"},
      {"handshake within the connect limit", milliseconds(300), milliseconds(0), false, ""},
      {"TCP set-up past the connect limit", milliseconds(300), milliseconds(30000), true,
       "Connection timed out after 300 milliseconds"},
  };
  for (const auto& c : cases) {
    SilentListener peer(0);
    if (c.full_queue) peer.fill();
    ClientOptions o;
    o.connect_timeout = c.connect;
    o.tls_handshake_timeout = c.tls;
    Client client(o);
    ClientRequest req;
    req.url = peer.url();
    auto r = client.send(req);
    ASSERT_FALSE(r) << c.name;
    auto* d = r.error().find<TransportErrorDetail>();
    ASSERT_NE(d, nullptr) << c.name << ": " << r.error().text();
    EXPECT_EQ(d->kind, TransportFailure::kTimeout) << c.name << ": " << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

// Requests to one host beyond the per-host cap close their connections when
// they end, so no more than the cap stay idle for the next requests.
TEST(HttpClientSetUp, IdleConnectionsPerHost) {
  constexpr size_t kAtOnce = 4;
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  std::vector<std::set<std::string>> peers;  // per round, the client ends seen
  fakes::upstream::LoopbackServer server([&](ResponseWriter& w, Request& r) {
    {
      std::unique_lock lock(mu);
      size_t round = arrived++ / kAtOnce;
      peers.resize(round + 1);
      peers[round].insert(r.remote_addr);
      cv.notify_all();
      // Held until the whole round is in flight, so that its requests run at once.
      cv.wait_for(lock, std::chrono::minutes(1), [&] { return arrived >= (round + 1) * kAtOnce; });
    }
    (void)w.write("ok");
  });
  struct Case {
    size_t cap;
    size_t fresh;  // connections of the second round not kept from the first
  };
  const Case cases[] = {{0, 0}, {2, 2}, {kAtOnce, 0}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      arrived = 0;
      peers.clear();
    }
    ClientOptions o;
    o.idle_per_host = c.cap;
    Client client(o);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> threads;
      std::atomic<int> failed{0};
      for (size_t i = 0; i < kAtOnce; ++i)
        threads.emplace_back([&] {
          ClientRequest req;
          req.url = server.url() + "/";
          auto r = client.send(req);
          if (!r || r->status != 200) ++failed;
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(failed.load(), 0) << "cap " << c.cap;
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(peers.size(), 2u) << "cap " << c.cap;
    EXPECT_EQ(peers[0].size(), kAtOnce) << "cap " << c.cap;
    size_t fresh = 0;
    for (const auto& p : peers[1]) fresh += peers[0].count(p) ? 0 : 1;
    EXPECT_EQ(fresh, c.fresh) << "cap " << c.cap;
  }
}

TEST(ProxyForURL, EnvironmentRules) {
  setenv("HTTPS_PROXY", "proxy.example:3128", 1);
  setenv("HTTP_PROXY", "http://plain.example:80", 1);
  setenv("NO_PROXY", ".internal.example,direct.example:8443", 1);
  EXPECT_EQ(proxy_for_url("https://api.example/x"), "http://proxy.example:3128");
  EXPECT_EQ(proxy_for_url("wss://api.example/x"), "http://proxy.example:3128");
  EXPECT_EQ(proxy_for_url("http://api.example/x"), "http://plain.example:80");
  EXPECT_EQ(proxy_for_url("https://a.internal.example/"), "");
  EXPECT_EQ(proxy_for_url("https://direct.example:8443/"), "");
  EXPECT_EQ(proxy_for_url("https://direct.example/"), "http://proxy.example:3128");
  EXPECT_EQ(proxy_for_url("https://127.0.0.1:9/"), "");
  EXPECT_EQ(proxy_for_url("http://localhost/"), "");
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  EXPECT_EQ(proxy_for_url("https://api.example/x"), "");
}

}  // namespace
}  // namespace base::http
