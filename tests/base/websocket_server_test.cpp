// WebSockets taken over from the HTTP server, against a Beast client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/http.h"
#include "base/websocket.h"
#include "raw_websocket.h"
#include "support/wait.h"

namespace base::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Serves one handler over loopback on its own thread. Port 0 lets the system choose a free port,
// so the real one is read back from the listener before the serving thread starts, and tests use
// it to build their addresses.
class Running {
 public:
  explicit Running(Handler h) : server_(std::move(h)) {
    listener_ = std::move(Listener::listen("127.0.0.1", 0).value());
    port = listener_->port();
    thread_ = std::thread([this] { (void)server_.serve(*listener_); });
  }
  ~Running() { close(); }
  // Can be called early by a test and again by the destructor: after the first call the thread is
  // no longer joinable and the second returns at once. The server is closed before the join,
  // because the thread runs serve and the join waits for that to return.
  void close() {
    if (!thread_.joinable()) return;
    server_.close();
    thread_.join();
  }
  uint16_t port = 0;

 private:
  Server server_;
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// A synchronous client; used from one thread.
struct Client {
  // Both steps use Beast's throwing overloads, so a Client that exists has finished its upgrade,
  // and a refused one ends the test with an exception.
  explicit Client(uint16_t port, std::string_view path = "/ws") : ws(ioc) {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), std::string(path));
  }
  // got_binary describes the message just read, so it is asked after ws.read. A close or a cut
  // connection throws here; tests that expect one call ws.read with an error code instead.
  std::pair<bool, std::string> read() {
    beast::flat_buffer b;
    ws.read(b);
    return {ws.got_binary(), beast::buffers_to_string(b.data())};
  }
  // The text or binary choice stays set on a Beast stream, so it is set before each write and
  // never carried over from the last one.
  void write(std::string_view s, bool binary = false) {
    ws.binary(binary);
    ws.write(net::buffer(s));
  }
  // Declared before ws, which is built on it and must be destroyed first.
  net::io_context ioc;
  // The false argument leaves out Beast's permessage-deflate support, so this client exchanges
  // messages uncompressed.
  bws::stream<tcp::socket, false> ws;
};

// Returns -1 for an error without a close detail, which no 16-bit close code can equal.
int close_code(const Error& e) {
  auto* d = e.find<WsCloseDetail>();
  return d ? d->code : -1;
}

// Four writer threads and the handler's own echo loop write to one WebSocket at the same time. The
// client expects 4 * 200 + 50 = 850 messages in any order across writers and checks that none is
// torn, lost, doubled or given another's type.
TEST(WebSocketServer, EchoWithConcurrentWriters) {
  constexpr int kWriters = 4, kPerWriter = 200, kEchoes = 50;
  std::promise<std::string> ended;  // the read error that ended the handler
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgrade_websocket(r);
    ASSERT_TRUE(ws) << ws.error().text();
    WebSocket& sock = **ws;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&sock, i] {
        for (int j = 0; j < kPerWriter; ++j) {
          // The name is followed by filler whose length depends on j, so a mixed-up message shows
          // in its size: writer 2 at j = 10 sends "w2-10" and 70 x's, 75 bytes of text.
          std::string text = "w" + std::to_string(i) + "-" + std::to_string(j) + std::string(j * 7 % 3000, 'x');
          ASSERT_TRUE(sock.write({j % 2 == 1, text}));
          // Pings go out at j = 0, 50, 100 and 150, putting control frames between the data
          // messages of the other threads.
          if (j % 50 == 0) {
            ASSERT_TRUE(sock.ping("p"));
          }
        }
      });
    }
    for (;;) {
      auto m = sock.read();
      if (!m) {
        ended.set_value(m.error().text() + "|" + std::to_string(close_code(m.error())));
        break;
      }
      ASSERT_TRUE(sock.write({m->binary, "echo:" + m->data}));
    }
    // The writers hold only a reference to the socket that ws owns, so they must finish before the
    // handler returns and destroys it.
    for (auto& t : writers) t.join();
  });

  Client c(s.port);
  for (int k = 0; k < kEchoes; ++k) c.write("c" + std::to_string(k), k % 3 == 0);
  std::set<std::string> got;
  int echoes = 0;
  for (int n = 0; n < kWriters * kPerWriter + kEchoes; ++n) {
    auto [binary, text] = c.read();
    if (text.starts_with("echo:")) {
      // Skips the six characters of "echo:c", so "echo:c12" gives 12. The number then tells which
      // type the client sent, since every third message was binary.
      int k = std::stoi(text.substr(6));
      EXPECT_EQ(text, "echo:c" + std::to_string(k));
      EXPECT_EQ(binary, k % 3 == 0) << text;
      ++echoes;
      continue;
    }
    // Each writer's message arrives whole, with its own type.
    auto dash = text.find('-');
    // stoi stops at the first x, so "w2-10xxx" gives 10. The next check rebuilds the full length
    // from that: dash at 2, plus 1, plus 2 digits, plus 70 filler bytes is 75.
    int j = std::stoi(text.substr(dash + 1));
    EXPECT_EQ(text.size(), dash + 1 + std::to_string(j).size() + static_cast<size_t>(j * 7 % 3000)) << j;
    EXPECT_EQ(binary, j % 2 == 1);
    // Keeps only the name in front of the filler. At j = 0 there is no x, find gives npos and the
    // whole text is kept. Names are unique, so 800 entries in the set mean that no message came
    // twice.
    got.insert(text.substr(0, text.find('x')));
  }
  EXPECT_EQ(echoes, kEchoes);
  EXPECT_EQ(got.size(), static_cast<size_t>(kWriters * kPerWriter));
  bws::close_reason reason;
  reason.code = 4000;
  reason.reason = "bye";
  c.ws.close(reason);
  // The promise keeps its value, so it does not matter whether the handler finished before this
  // line. The bounded wait turns a stuck handler into a test failure at this point.
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  // The part before the bar is the error's text and the part after it the code from its
  // WsCloseDetail, so both have to carry what the client sent.
  EXPECT_EQ(f.get(), "websocket: close 4000: bye|4000");
}

// Messages larger than a read, fragmented ones and pings in between arrive
// whole, through our own client and through Beast's.
TEST(WebSocketServer, LargeAndFragmentedMessages) {
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgrade_websocket(r);
    ASSERT_TRUE(ws) << ws.error().text();
    for (;;) {
      auto m = (*ws)->read();
      if (!m) break;
      ASSERT_TRUE((*ws)->write(*m));
    }
  });
  std::string big(3 << 20, '\0');
  // The bytes depend on their position, so a piece that is moved or dropped changes the content.
  // The value mostly rises by one and now and then skips: index 42 gives 42, index 43 gives 44.
  // Many of these bytes are not valid UTF-8, which is why big travels as binary.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);

  auto ours = dial_websocket("ws://127.0.0.1:" + std::to_string(s.port) + "/ws", {.proxy_from_environment = false});
  ASSERT_TRUE(ours) << ours.error().text();
  // An empty message must also come back as a message, not as an end of the stream.
  for (const std::string& data : {big, std::string("small"), std::string()}) {
    ASSERT_TRUE((*ours)->write_binary(data));
    // Sent before the echo is read, so the ping and its answer share the connection with the data.
    // If either surfaced as a message, the comparison below would fail.
    ASSERT_TRUE((*ours)->ping("p"));
    auto m = (*ours)->read();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(m->binary);
    // Compared as a bool so that a failure prints the size and not 3 MiB of data.
    EXPECT_TRUE(m->data == data) << data.size();
  }
  ASSERT_TRUE((*ours)->close(1000, ""));

  Client c(s.port);
  c.ws.auto_fragment(true);
  // With auto-fragmenting on, a frame carries at most one write buffer of payload. The 5006-byte
  // text below therefore needs at least six frames, which the server has to join into one message.
  c.ws.write_buffer_bytes(1000);
  std::string text = "\xc3\xa9t\xc3\xa9 " + std::string(5000, 'a');  // UTF-8 cut across fragments
  c.write(text);
  EXPECT_EQ(c.read(), std::make_pair(false, text));
  c.write(big, true);
  auto [binary, echoed] = c.read();
  EXPECT_TRUE(binary);
  EXPECT_TRUE(echoed == big);
}

// One handler serves all cases and picks its behaviour by path. Apart from the case where the
// server closes first, the handler passes its read error to the test through server_saw.
TEST(WebSocketServer, CloseCodes) {
  std::promise<std::string> server_saw;
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgrade_websocket(r);
    ASSERT_TRUE(ws) << ws.error().text();
    if (r.path == "/server-closes") {
      ASSERT_TRUE((*ws)->close(1001, "going away"));
      return;
    }
    if (r.path == "/limit") (*ws)->set_read_limit(10);
    auto m = (*ws)->read();
    ASSERT_FALSE(m);
    server_saw.set_value(m.error().text() + "|" + std::to_string(close_code(m.error())));
  });

  {  // The server's close frame reaches the client with its code.
    Client c(s.port, "/server-closes");
    beast::flat_buffer b;
    beast::error_code ec;
    // Beast reports the peer's close frame as the error "closed" and keeps its code and text in
    // reason().
    c.ws.read(b, ec);
    EXPECT_EQ(ec, bws::error::closed);
    EXPECT_EQ(c.ws.reason().code, 1001);
    EXPECT_EQ(std::string(c.ws.reason().reason.c_str()), "going away");
  }
  // act runs after the handshake, and want is the error text, a bar and the close code. 1005 and
  // 1006 are never sent in a frame: they stand for a close frame without a code and for a
  // connection that ended without a close frame.
  struct Case {
    std::string path;
    std::function<void(Client&)> act;
    std::string want;
  } cases[] = {
      {"/drop", [](Client& c) { c.ws.next_layer().close(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF|1006"},
      {"/no-status", [](Client& c) { c.ws.close(bws::close_reason()); }, "websocket: close 1005 (no status)|1005"},
      {"/normal", [](Client& c) { c.ws.close(bws::close_code::normal); }, "websocket: close 1000 (normal)|1000"},
      {"/limit",
       [](Client& c) {
         beast::error_code ec;
         // Twenty bytes against the limit of 10 that the handler sets for this path.
         c.ws.write(net::buffer(std::string(20, 'x')), ec);
         // The server completes the close handshake before its read fails.
         beast::flat_buffer b;
         // The close frame is only processed by reading, so reason() is filled in after this call.
         c.ws.read(b, ec);
         EXPECT_EQ(c.ws.reason().code, 1009);
       },
       "websocket: close 1009 (message too big): read limit exceeded|1009"},
  };
  for (auto& k : cases) {
    // A promise can be set once, so each case gets a fresh one. It is replaced before the client
    // connects, because from then on the handler may set it.
    server_saw = {};
    Client c(s.port, k.path);
    k.act(c);
    auto f = server_saw.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << k.path;
    EXPECT_EQ(f.get(), k.want) << k.path;
  }
}

// Frame headers announcing far more than ever comes: under the default
// limit the read fails with 1009 at the header, and the peer gets that
// close; with the limit lifted, room grows only with the bytes that arrive
// and the read ends when they stop.
TEST(WebSocketServer, AnnouncedLengthsNeverSizeABuffer) {
  std::mutex mu;
  std::map<std::string, std::string> seen;  // guarded by mu: path -> read error and code
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgrade_websocket(r);
    ASSERT_TRUE(ws) << ws.error().text();
    // Zero stands for no limit, not for a limit of zero bytes: the lifted cases end with 1006
    // where the others get 1009.
    if (r.path.starts_with("/lifted")) (*ws)->set_read_limit(0);
    auto m = (*ws)->read();
    std::lock_guard lock(mu);
    // A read that succeeds is stored as "read" and its size, which matches neither expected text
    // and so fails the case.
    seen[r.path] = m ? "read " + std::to_string(m->data.size()) : m.error().text() + "|" + std::to_string(close_code(m.error()));
  });
  // 8 GiB, 1 TiB and 4 EiB: all need the 64-bit length field, and all leave its top bit clear, as
  // the protocol requires.
  for (uint64_t announced : {uint64_t{1} << 33, uint64_t{1} << 40, uint64_t{1} << 62}) {
    for (bool lifted : {false, true}) {
      std::string path = (lifted ? "/lifted/" : "/default/") + std::to_string(announced);
      auto c = testing::RawSocket::connect(s.port);
      c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
      ASSERT_TRUE(c.recv_until("\r\n\r\n").starts_with("HTTP/1.1 101 ")) << path;
      // Without the limit lifted nothing follows this header, so the 1009 can come only from the
      // announced length.
      c.send(testing::frame_header(2, announced, true));
      std::string want;
      if (lifted) {
        // 1 MiB arrives of at least 8 GiB announced, then sending ends, so the read meets the end
        // of input inside the payload.
        c.send(std::string(1 << 20, 'x'));
        c.shutdown_write();
        want = "websocket: close 1006 (abnormal closure): unexpected EOF|1006";
      } else {
        EXPECT_EQ(c.read_close_code(), 1009) << path;
        want = "websocket: close 1009 (message too big): read limit exceeded|1009";
      }
      // The client can see the answer before the handler has stored its error. The predicate takes
      // mu only while it looks, so the handler can get it in between.
      ASSERT_TRUE(test_support::waitUntil([&] {
        std::lock_guard lock(mu);
        return seen.contains(path);
      })) << path;
      std::lock_guard lock(mu);
      EXPECT_EQ(seen[path], want) << path;
    }
  }
}

// Sends a raw upgrade request and returns the status line.
std::string raw_upgrade(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // A receive that gets nothing for ten seconds fails, which ends the loop below with whatever has
  // arrived.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Searches all that has been received, so a line end split between two reads is still found.
  while (got.find("\r\n") == std::string::npos) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// Checks both ends of each handshake: the status line on the wire and the error the handler gets.
// The handler writes no response itself, so a refusal is answered by upgrade_websocket.
TEST(WebSocketServer, UpgradeRefusals) {
  // Each case has its own path: a handler of an earlier connection may
  // still be finishing when the next case is answered.
  std::mutex mu;
  std::map<std::string, std::string> errors;
  Running s([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgrade_websocket(r);
    std::lock_guard lock(mu);
    // An empty text records success; a path missing from the map means its handler has not got
    // this far.
    errors[r.path] = ws ? "" : ws.error().text();
  });
  const std::string host = "127.0.0.1:" + std::to_string(s.port);
  // Builds an otherwise valid upgrade. extra is placed just before the blank line that ends the
  // headers, so each header in it must bring its own line end.
  auto request = [&](std::string method, std::string path, std::string extra) {
    std::string h = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
    return h;
  };
  struct Case {
    std::string path, request, status_line, error;
  } cases[] = {
      {"/accepted", request("GET", "/accepted", ""), "HTTP/1.1 101 Switching Protocols", ""},
      {"/same-origin", request("GET", "/same-origin", "Origin: http://" + host + "\r\n"),
       "HTTP/1.1 101 Switching Protocols", ""},
      {"/other-origin", request("GET", "/other-origin", "Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden",
       "websocket: request origin not allowed"},
      {"/post", request("POST", "/post", "Content-Length: 0\r\n"), "HTTP/1.1 405 Method Not Allowed",
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"/no-upgrade", "GET /no-upgrade HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
       "header"},
      {"/bad-key",
       "GET /bad-key HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: c2hvcnQ=\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
       "length"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(raw_upgrade(s.port, k.request), k.status_line) << k.path;
    // The answer may reach us before the handler has recorded its result.
    std::optional<std::string> got;
    for (int i = 0; i < 10000 && !got; ++i) {
      {
        // The inner block releases mu before the sleep, or the handler could not store its result
        // while this loop waits. The loop gives up after 10000 sleeps of 1 ms, about ten seconds
        // or more.
        std::lock_guard lock(mu);
        if (auto it = errors.find(k.path); it != errors.end()) got = it->second;
      }
      if (!got) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(got) << k.path;
    EXPECT_EQ(*got, k.error) << k.path;
  }
}

// The handler moves its WebSocket out and returns; the connection must stay usable until the
// server is closed, and the object must then report errors.
TEST(WebSocketServer, OutlivesHandlerUntilServerCloses) {
  std::mutex mu;
  std::unique_ptr<WebSocket> kept;
  std::latch registered(1);
  auto s = std::make_unique<Running>([&](ResponseWriter& w, Request& r) {
    auto ws = w.upgrade_websocket(r);
    ASSERT_TRUE(ws);
    std::lock_guard lock(mu);
    kept = std::move(*ws);
    // Counted down after kept is set, so the test can use kept without mu once wait returns: the
    // handler does not touch it again.
    registered.count_down();
  });
  Client c(s->port);
  registered.wait();
  ASSERT_TRUE(kept->write({false, "late"}));
  EXPECT_EQ(c.read().second, "late");

  std::promise<int> reader_code;
  // Reads on a second thread so that the server can be closed while a read is waiting. Closing
  // sends this reader no close frame, hence the expected 1006; 0 would mean a message arrived.
  std::thread reader([&] {
    auto m = kept->read();
    reader_code.set_value(m ? 0 : close_code(m.error()));
  });
  s->close();  // cuts the connection the handler handed away
  auto f = reader_code.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), 1006);
  reader.join();
  beast::flat_buffer b;
  beast::error_code ec;
  // Any error will do here: what matters is that the client's connection has ended too.
  c.ws.read(b, ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(kept->write({false, "after"}));
}

}  // namespace
}  // namespace base::http
