// The server against hostile or unlucky clients: oversized fields, broken
// bodies, idle and stalled connections, too many connections.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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
  // Wide margins: each gap stays far below the limit on a loaded machine,
  // and the gaps together still outlast it.
  o.idle_timeout = 2000ms;
  Running s(hello, o);
  RawClient c(s.port);
  // A connection in use stays open however long it lives in all.
  for (int i = 0; i < 6; ++i) {
    c.send(get("/"));
    ASSERT_TRUE(c.read_reply()) << i;
    std::this_thread::sleep_for(400ms);
  }
  // An idle one is closed without a word (the read waits for it).
  EXPECT_TRUE(c.at_eof());
}

TEST(HttpServerLimits, BodyReadTimeout) {
  ServerOptions o;
  // Wide margins: the gaps stay far below the limit on a loaded machine,
  // and the whole body still takes longer than it.
  o.body_read_timeout = 1000ms;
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
      std::this_thread::sleep_for(250ms);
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
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "error: unexpected EOF");
  EXPECT_TRUE(stalled.at_eof());
}

// A new client at the cap, retried while a connection is still between its
// reply and waiting (it counts as busy for that moment).
std::optional<testing::Reply> served_at_cap(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    RawClient c(port);
    c.send(get("/"));
    auto r = c.read_reply();
    if (!r || r->status != 503) return r;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The connections of cs the server has ended, once one has (10 s at most).
std::vector<RawClient*> ended(const std::vector<RawClient*>& cs) {
  std::vector<pollfd> fds;
  for (auto* c : cs) fds.push_back({c->fd(), POLLIN | POLLRDHUP, 0});
  ::poll(fds.data(), fds.size(), 10000);
  std::vector<RawClient*> out;
  for (auto* c : cs)
    if (!c->open_now()) out.push_back(c);
  return out;
}

TEST(HttpServerLimits, WaitingConnectionsMakeRoomAtTheCap) {
  ServerOptions o;
  o.max_connections = 8;
  // Far away: only room made at the cap can serve the new client.
  o.first_byte_timeout = o.header_timeout = o.idle_timeout = 10min;
  struct Case {
    const char* name;
    size_t silent, idle;  // the silent ones open first
  } cases[] = {
      {"silent since they opened", 8, 0},
      {"idle between requests", 0, 8},
      {"idle ones go before older silent ones", 4, 4},
  };
  for (const auto& k : cases) {
    Running s(hello, o);
    std::vector<std::unique_ptr<RawClient>> silent, idle;
    std::vector<RawClient*> all;
    for (size_t i = 0; i < k.silent; ++i) {
      silent.push_back(std::make_unique<RawClient>(s.port));
      all.push_back(silent.back().get());
    }
    for (size_t i = 0; i < k.idle; ++i) {
      idle.push_back(std::make_unique<RawClient>(s.port));
      all.push_back(idle.back().get());
      idle.back()->send(get("/"));
      ASSERT_TRUE(idle.back()->read_reply()) << k.name;
    }
    auto r = served_at_cap(s.port);
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 200) << k.name;
    // One waiting connection made the room: an idle one when there is
    // one (which, depends on when each thread got back to waiting), else
    // the one silent longest.
    auto gone = ended(all);
    ASSERT_EQ(gone.size(), 1u) << k.name;
    if (k.idle > 0) {
      EXPECT_TRUE(std::any_of(idle.begin(), idle.end(), [&](auto& c) { return c.get() == gone[0]; })) << k.name;
    } else {
      EXPECT_EQ(gone[0], silent[0].get()) << k.name;
    }
  }
}

TEST(HttpServerLimits, OnlyBusyConnectionsHoldTheCap) {
  ServerOptions o;
  o.max_connections = 2;
  std::latch entered(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/busy") {
      entered.count_down();
      released.wait();
    }
    (void)w.write("hello");
  }, o);
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawClient>(s.port));
    busy.back()->send(get("/busy"));
  }
  entered.wait();
  // Every connection is in a handler: a new one is refused at once, with a
  // reason.
  RawClient refused(s.port);
  auto r = refused.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->body, "503 Service Unavailable: too many open connections");
  EXPECT_TRUE(refused.at_eof());
  // The busy ones finish, and their places serve again.
  release.set_value();
  for (auto& c : busy) ASSERT_TRUE(c->read_reply());
  auto again = served_at_cap(s.port);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(HttpServerLimits, FirstByteTimeout) {
  ServerOptions o;
  // Wide margins: the first byte goes out far within the limit on a
  // loaded machine, and the rest comes well after it.
  o.first_byte_timeout = 2000ms;
  Running s(hello, o);
  // A connection that sends nothing is closed without a word.
  RawClient silent(s.port);
  EXPECT_TRUE(silent.at_eof());
  // Once its first byte is in, the header time-out alone applies.
  RawClient slow(s.port);
  const std::string request = get("/");
  slow.send(request.substr(0, 1));
  std::this_thread::sleep_for(3000ms);
  slow.send(request.substr(1));
  auto r = slow.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(HttpServerLimits, BodyPastItsLimitAnswers413) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  Running s([](ResponseWriter& w, Request& r) {
    if (r.path == "/raised") r.set_body_limit(5000);
    if (r.path == "/unread") {
      (void)w.write("unread");
      return;
    }
    auto body = r.read_body();
    if (!body) return plain_error(w, body.error().text(), body.error().has_code(kBodyTooLargeCode) ? 413 : 500);
    (void)w.write(std::to_string(body->size()));
  }, o);
  auto with_length = [](std::string path, size_t n, std::string extra = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(n) +
           "\r\n\r\n" + std::string(extra.empty() ? n : 0, 'b');
  };
  auto chunked = [](std::string path, size_t n) {
    std::string text = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t left = n; left > 0;) {
      size_t piece = std::min<size_t>(left, 300);
      text += fmt::format("{:x}\r\n{}\r\n", piece, std::string(piece, 'c'));
      left -= piece;
    }
    return text + "0\r\n\r\n";
  };
  const std::string too_large = "http: request body too large\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
    bool closes;
  } cases[] = {
      {"length at the limit", with_length("/", 1000), 200, "1000", false},
      {"chunked at the limit", chunked("/", 1000), 200, "1000", false},
      {"length past the limit", with_length("/", 1001), 413, too_large, true},
      // Refused before the client is asked for the body.
      {"length past the limit, expecting 100-continue", with_length("/", 1001, "Expect: 100-continue\r\n"), 413,
       too_large, true},
      {"chunked past the limit", chunked("/", 1001), 413, too_large, true},
      {"limit raised by its route", with_length("/raised", 5000), 200, "5000", false},
      {"past the raised limit", chunked("/raised", 5001), 413, too_large, true},
      {"past the limit, left unread", with_length("/unread", 1001), 200, "unread", true},
  };
  for (const auto& k : cases) {
    RawClient c(s.port);
    c.send(k.request);
    auto r = c.read_reply();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.status) << k.name;
    EXPECT_EQ(r->body, k.body) << k.name;
    if (k.closes) {
      EXPECT_EQ(r->headers.get("Connection"), "close") << k.name;
      EXPECT_TRUE(c.at_eof()) << k.name;
    } else {
      EXPECT_NE(r->headers.get("Connection"), "close") << k.name;
    }
    // Others are served meanwhile.
    RawClient other(s.port);
    other.send(with_length("/", 3));
    auto next = other.read_reply();
    ASSERT_TRUE(next) << k.name;
    EXPECT_EQ(next->body, "3") << k.name;
  }
}

}  // namespace
}  // namespace base::http
