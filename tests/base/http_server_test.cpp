// Round trips through a real server on a loopback port, with a raw client
// so the exact framing on the wire can be checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "base/http.h"
#include "raw_http.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using testing::get;
using testing::RawClient;
using testing::Running;

void framing_handler(ResponseWriter& w, Request& r) {
  if (r.path == "/small") {
    (void)w.write("hello");
  } else if (r.path == "/html") {
    (void)w.write("<html><body>hi</body></html>");
  } else if (r.path == "/big") {
    for (int i = 0; i < 3; ++i) (void)w.write(std::string(1000, static_cast<char>('a' + i)));
  } else if (r.path == "/flushed") {
    (void)w.write("a");
    (void)w.flush();
    (void)w.write("b");
  } else if (r.path == "/declared") {
    w.headers().set("Content-Length", "3000");
    (void)w.write(std::string(3000, 'd'));
  } else if (r.path == "/typed") {
    w.headers().set("Content-Type", "application/json");
    (void)w.write("{}");
  } else if (r.path == "/nocontent") {
    w.write_header(204);
    EXPECT_EQ(w.write("x").error().text(), "http: request method or response status code does not allow body");
  } else if (r.path == "/toolong") {
    w.headers().set("Content-Length", "2");
    EXPECT_EQ(w.write("abc").error().text(), "http: wrote more than the declared Content-Length");
    (void)w.write("ab");
  }
}

TEST(HttpServer, KeepAliveFraming) {
  Running s(framing_handler);
  RawClient c(s.port);
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string path;
    int status;
    std::string body, content_length, content_type;
    bool chunked;
  } cases[] = {
      {"/small", 200, "hello", "5", "text/plain; charset=utf-8", false},
      {"/html", 200, "<html><body>hi</body></html>", "28", "text/html; charset=utf-8", false},
      {"/big", 200, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'), "",
       "text/plain; charset=utf-8", true},
      {"/flushed", 200, "ab", "", "text/plain; charset=utf-8", true},
      {"/declared", 200, std::string(3000, 'd'), "3000", "text/plain; charset=utf-8", false},
      {"/typed", 200, "{}", "2", "application/json", false},
      {"/empty", 200, "", "0", "", false},
      {"/nocontent", 204, "", "", "", false},
      {"/toolong", 200, "ab", "2", "text/plain; charset=utf-8", false},
  };
  for (const auto& k : cases) {
    c.send(get(k.path));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->body, k.body) << k.path;
    EXPECT_EQ(r->headers.get("Content-Length"), k.content_length) << k.path;
    EXPECT_EQ(r->headers.get("Content-Type"), k.content_type) << k.path;
    EXPECT_EQ(r->chunked, k.chunked) << k.path;
    EXPECT_TRUE(r->headers.has("Date")) << k.path;
    EXPECT_FALSE(r->headers.has("Connection")) << k.path;
  }
  // Pipelined requests are answered in order on the same connection.
  c.send(get("/small") + get("/flushed"));
  EXPECT_EQ(c.read_reply()->body, "hello");
  EXPECT_EQ(c.read_reply()->body, "ab");
}

TEST(HttpServer, ConnectionClosing) {
  Running s(framing_handler);
  struct Case {
    std::string name, request, connection_header;
    bool stays_open;
  } cases[] = {
      {"HTTP/1.0", "GET /small HTTP/1.0\r\n\r\n", "", false},
      {"HTTP/1.0 keep-alive", "GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"HTTP/1.0 without length", "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "", false},
      {"HTTP/1.1 close", get("/small", "Connection: close\r\n"), "close", false},
  };
  for (const auto& k : cases) {
    RawClient c(s.port);
    c.send(k.request);
    auto r = c.read_reply();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, 200) << k.name;
    EXPECT_EQ(r->headers.get("Connection"), k.connection_header) << k.name;
    if (k.stays_open) {
      c.send(k.request);
      ASSERT_TRUE(c.read_reply()) << k.name;
    } else {
      EXPECT_TRUE(c.at_eof()) << k.name;
    }
  }
}

TEST(HttpServer, HeadHasHeadersWithoutBody) {
  Running s(framing_handler);
  RawClient c(s.port);
  c.send("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_reply(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("Content-Length"), "5");
  EXPECT_EQ(r->headers.get("Content-Type"), "text/plain; charset=utf-8");
  // No body bytes followed: the next reply parses cleanly.
  c.send(get("/small"));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

TEST(HttpServer, HeaderTimeout) {
  ServerOptions o;
  o.header_timeout = 200ms;
  Running s(framing_handler, o);

  // An unfinished header is cut off without a reply.
  RawClient partial(s.port);
  partial.send("GET /small HTTP/1.1\r\n");
  EXPECT_TRUE(partial.at_eof());

  // The limit is on the whole header, not on each read.
  RawClient trickle(s.port);
  for (std::string_view piece : {"GET /small HTTP/1.1\r\n", "Host: x\r\n", "A: 1\r\n", "B: 2\r\n"}) {
    trickle.send(piece);
    std::this_thread::sleep_for(80ms);
  }
  trickle.send("\r\n");
  EXPECT_FALSE(trickle.read_reply());

  // An idle keep-alive connection is not limited; the next request's
  // clock starts with its first byte.
  RawClient idle(s.port);
  idle.send(get("/small"));
  ASSERT_TRUE(idle.read_reply());
  std::this_thread::sleep_for(500ms);
  idle.send(get("/small"));
  auto r = idle.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(HttpServer, BlockingHandlerDoesNotStallOthers) {
  std::latch entered(1), release(1);
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      entered.count_down();
      release.wait();
    }
    (void)w.write(r.path);
  });
  RawClient a(s.port), b(s.port);
  a.send(get("/block"));
  entered.wait();
  b.send(get("/fast"));
  auto rb = b.read_reply();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "/fast");
  release.count_down();
  auto ra = a.read_reply();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->body, "/block");
}

TEST(HttpServer, LargeBodyWithLength) {
  Running s([](ResponseWriter& w, Request& r) {
    auto body = r.read_body(16 << 20);  // past the default limit
    ASSERT_TRUE(body);
    uint64_t sum = 0;
    for (unsigned char ch : *body) sum = sum * 31 + ch;
    (void)w.write(std::to_string(body->size()) + " " + std::to_string(sum) + " " + std::to_string(r.content_length));
  });
  std::string data(8 << 20, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 + (i >> 13));
    sum = sum * 31 + static_cast<unsigned char>(data[i]);
  }
  RawClient c(s.port);
  c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n");
  c.send(data);
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  std::string n = std::to_string(data.size());
  EXPECT_EQ(r->body, n + " " + std::to_string(sum) + " " + n);
}

TEST(HttpServer, ChunkedBodyIsStreamed) {
  std::promise<std::string> first_piece;
  Running s([&](ResponseWriter& w, Request& r) {
    char buf[64];
    auto n = r.body->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    first_piece.set_value(std::string(buf, *n));
    std::string all(buf, *n);
    for (;;) {
      auto m = r.body->read(buf, sizeof buf);
      ASSERT_TRUE(m);
      if (*m == 0) break;
      all.append(buf, *m);
    }
    (void)w.write(all + " " + std::to_string(r.content_length));
  });
  RawClient c(s.port);
  c.send("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  // The handler sees the first chunk while the rest is still unsent.
  auto piece = first_piece.get_future();
  ASSERT_EQ(piece.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(piece.get(), "first");
  c.send("7\r\n|second\r\n0\r\n\r\n");
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "first|second -1");
}

TEST(HttpServer, ExpectContinue) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.path == "/ignore") return (void)w.write("ignored");
    (void)w.write(r.read_body().value());
  });
  // The server asks for the body once the handler reads it.
  RawClient c(s.port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.read_reply();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
  c.send("hello");
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  // A handler that never reads gets no 100 sent, and the connection closes.
  RawClient d(s.port);
  d.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto ri = d.read_reply();
  ASSERT_TRUE(ri);
  EXPECT_EQ(ri->status, 200);
  EXPECT_EQ(ri->body, "ignored");
  EXPECT_EQ(ri->headers.get("Connection"), "close");

  RawClient e(s.port);
  e.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: something-else\r\n\r\n");
  auto re = e.read_reply();
  ASSERT_TRUE(re);
  EXPECT_EQ(re->status, 417);
}

TEST(HttpServer, UnreadBody) {
  Running s([](ResponseWriter& w, Request&) { (void)w.write("done"); });
  // A small unread body is drained and the connection stays usable.
  RawClient c(s.port);
  c.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.get("Connection"), "");
  c.send(get("/again"));
  ASSERT_TRUE(c.read_reply());

  // A large one is not read through: the reply says the connection closes.
  RawClient big(s.port);
  std::thread sender([&] {
    big.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" + std::string(4000000, 'z'));
  });
  auto rb = big.read_reply();
  sender.join();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "done");
  EXPECT_EQ(rb->headers.get("Connection"), "close");
}

TEST(HttpServer, BadRequests) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  Running s(framing_handler, o);
  struct Case {
    std::string name, request, status_line, body;
  } cases[] = {
      {"header too large", get("/small", "X-Big: " + std::string(2000, 'b') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"missing host", "GET /small HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"two hosts", "GET /small HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: too many Host headers"},
      {"bad escape", get("/a%zz"), "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (const auto& k : cases) {
    RawClient c(s.port);
    c.send(k.request);
    auto r = c.read_reply();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status_line, k.status_line) << k.name;
    EXPECT_EQ(r->body, k.body) << k.name;
    EXPECT_EQ(r->headers.get("Connection"), "close") << k.name;
  }
}

TEST(HttpServer, RequestFields) {
  std::promise<Request> seen;
  Running s([&](ResponseWriter& w, Request& r) {
    Request copy = r;
    auto body = r.read_body();
    copy.body = std::make_shared<StringBody>(body ? *body : "ERROR");
    seen.set_value(std::move(copy));
    (void)w.write("ok");
  });
  RawClient c(s.port);
  c.send("PUT /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: LocalHost:8080\r\nX-Two: 1\r\nx-two: 2\r\n"
         "Content-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(c.read_reply());
  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/a%20b/c?x=1&y=%20");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.raw_query, "x=1&y=%20");
  EXPECT_EQ(r.host, "LocalHost:8080");
  EXPECT_EQ(r.headers.get("host"), "LocalHost:8080");
  EXPECT_EQ(r.headers.values("X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.content_length, 3);
  EXPECT_TRUE(r.remote_addr.starts_with("127.0.0.1:")) << r.remote_addr;
  char buf[8];
  EXPECT_EQ(r.body->read(buf, sizeof buf).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(HttpServer, ContextEndsWithConnection) {
  std::latch entered(1);
  std::promise<bool> cancelled;
  Running s([&](ResponseWriter&, Request& r) {
    entered.count_down();
    cancelled.set_value(r.context.wait_for(60s));
  });
  RawClient c(s.port);
  c.send(get("/wait"));
  entered.wait();
  c.close();
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HttpServer, HandlerExceptionClosesOnlyThatConnection) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)w.write("fine");
  });
  RawClient a(s.port);
  a.send(get("/throw"));
  EXPECT_FALSE(a.read_reply());
  RawClient b(s.port);
  b.send(get("/ok"));
  auto r = b.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(HttpServer, ListenerCloseAndServerClose) {
  std::latch entered(1);
  std::promise<bool> handler_saw_cancel;
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      entered.count_down();
      handler_saw_cancel.set_value(r.context.wait_for(60s));
      return;
    }
    (void)w.write("x");
  });
  RawClient idle(s.port), busy(s.port);
  idle.send(get("/x"));
  ASSERT_TRUE(idle.read_reply());
  busy.send(get("/wait"));
  entered.wait();

  // Closing the listener ends serve and frees the port; open connections stay.
  s.listener().close();
  s.serve_thread().join();
  EXPECT_EQ(s.result().error().text(), kServerClosed);
  EXPECT_FALSE(RawClient(s.port).connected());
  idle.send(get("/x"));
  ASSERT_TRUE(idle.read_reply());

  // Closing the server cuts every connection and waits for the handler.
  s.server().close();
  EXPECT_TRUE(idle.at_eof());
  auto f = handler_saw_cancel.get_future();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  // A closed server refuses to serve again.
  auto again = Listener::listen("127.0.0.1", 0).value();
  auto st = s.server().serve(*again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kServerClosed);
}

TEST(HttpListener, Addresses) {
  auto bad = Listener::listen("localhost", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "listen tcp localhost:0: not an IP address");

  auto first = Listener::listen("127.0.0.1", 0).value();
  auto taken = Listener::listen("127.0.0.1", first->port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": bind: address already in use");
  // Address reuse only: a closed port can be bound again at once.
  uint16_t port = first->port();
  first->close();
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(Listener::listen("127.0.0.1", port));

  if (auto v6 = Listener::listen("::1", 0)) {  // when the machine has IPv6 loopback
    Server server([](ResponseWriter& w, Request& r) { (void)w.write(r.remote_addr); });
    std::thread t([&] { (void)server.serve(**v6); });
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((*v6)->port());
    inet_pton(AF_INET6, "::1", &a.sin6_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = get("/");
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[1024];
    std::string got;
    while (got.find("[::1]:") == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_NE(got.find("\r\n\r\n[::1]:"), std::string::npos) << got;
    server.close();
    t.join();
  }
}

}  // namespace
}  // namespace base::http
