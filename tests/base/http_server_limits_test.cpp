// The server against hostile or unlucky clients: oversized fields, broken
// bodies, idle and stalled connections, too many connections.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/http.h"
#include "raw_http.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::RawClient;
using testing::Running;

void hello(ResponseWriter& w, Request&) { (void)w.write("hello"); }

// The server still answers a new connection.
void expect_serving(uint16_t port) {
  RawClient c(port);
  c.send(get("/"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(HttpServerLimits, FieldsPastWhatTheParserHolds) {
  Running s(hello);  // default header limit of 1 MiB: the fields fit in it
  std::string cookies;
  for (int i = 0; i < 20; ++i) cookies += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(4096, 'v');
  struct Case {
    std::string name, request;
  } cases[] = {
      {"value of 64 KiB", get("/", "X: " + std::string(65534, 'v') + "\r\n")},
      {"name of 70,000 bytes", get("/", std::string(70000, 'n') + ": 1\r\n")},
      {"twenty cookies of 4 KiB", get("/", "Cookie: " + cookies + "\r\n")},
  };
  for (const auto& k : cases) {
    RawClient c(s.port);
    c.send(k.request);
    auto r = c.read_reply();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large") << k.name;
    EXPECT_EQ(r->headers.get("Connection"), "close") << k.name;
    EXPECT_TRUE(c.at_eof()) << k.name;
    expect_serving(s.port);
  }
}

TEST(HttpServerLimits, MalformedChunkedBodyAnswers400) {
  std::mutex mu;
  std::vector<std::string> read_errors;
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto body = r.read_body();
      std::lock_guard lock(mu);
      read_errors.push_back(body ? "" : body.error().text());
    }
    (void)w.write("handled");
  });
  const std::string head = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
  } cases[] = {
      {"bad size, read", "POST /read HTTP/1.1\r\n" + head + "zz\r\nabc\r\n0\r\n\r\n"},
      {"data past its size, read", "POST /read HTTP/1.1\r\n" + head + "3\r\nabcdef\r\n0\r\n\r\n"},
      {"bad size, left unread", "POST /unread HTTP/1.1\r\n" + head + "zz\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& k : cases) {
    RawClient c(s.port);
    c.send(k.request);
    auto r = c.read_reply();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status_line, "HTTP/1.1 400 Bad Request") << k.name;
    EXPECT_EQ(r->body, "400 Bad Request") << k.name;
    EXPECT_TRUE(c.at_eof()) << k.name;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(read_errors, (std::vector<std::string>{"bad chunk", "bad chunk"}));
}

TEST(HttpServerLimits, ReplyShorterThanItsLengthEndsTheConnection) {
  Running s([](ResponseWriter& w, Request&) {
    w.headers().set("Content-Length", "10");
    (void)w.write("abc");
  });
  RawClient c(s.port);
  c.send(get("/"));
  auto r = c.read_reply(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("Content-Length"), "10");
  // The client is left waiting for 7 bytes: only the end of the connection
  // tells it the reply is over.
  EXPECT_EQ(c.rest(), "abc");
  EXPECT_TRUE(c.at_eof());
}

TEST(HttpServerLimits, IdleKeepAliveTimeout) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  Running s(hello, o);
  RawClient c(s.port);
  // A connection in use stays open however long it lives in all.
  for (int i = 0; i < 4; ++i) {
    c.send(get("/"));
    ASSERT_TRUE(c.read_reply()) << i;
    std::this_thread::sleep_for(100ms);
  }
  // An idle one is closed without a word.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(c.at_eof());
}

TEST(HttpServerLimits, BodyReadTimeout) {
  ServerOptions o;
  o.body_read_timeout = 300ms;
  std::promise<std::string> outcome;
  Running s([&](ResponseWriter& w, Request& r) {
    auto body = r.read_body();
    outcome.set_value(body ? *body : "error: " + body.error().text());
    (void)w.write("read");
  }, o);
  // A body that keeps coming may take longer in all than the limit.
  {
    RawClient slow(s.port);
    slow.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
    for (char ch : std::string("abcde")) {
      std::this_thread::sleep_for(100ms);
      slow.send(std::string(1, ch));
    }
    auto r = slow.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "read");
    EXPECT_EQ(outcome.get_future().get(), "abcde");
  }
  // A stalled one ends its connection.
  outcome = {};
  RawClient stalled(s.port);
  stalled.send("POST /mfa HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "error: unexpected EOF");
  EXPECT_TRUE(stalled.at_eof());
}

TEST(HttpServerLimits, ConnectionCap) {
  ServerOptions o;
  o.max_connections = 2;
  Running s(hello, o);
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<RawClient>(s.port));
    open.back()->send(get("/"));
    ASSERT_TRUE(open.back()->read_reply()) << i;
  }
  // Past the cap a connection is refused at once, with a reason.
  RawClient refused(s.port);
  auto r = refused.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->body, "503 Service Unavailable: too many open connections");
  EXPECT_TRUE(refused.at_eof());
  // The open ones are still served, and a freed place is taken again.
  open[0]->send(get("/"));
  ASSERT_TRUE(open[0]->read_reply());
  open[1]->close();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    RawClient c(s.port);
    c.send(get("/"));
    auto again = c.read_reply();
    served = again && again->status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace base::http
