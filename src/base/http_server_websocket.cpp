// The server side of WebSockets. A WebSocket taken over from a connection
// runs Beast's asynchronous API on an I/O thread of its own, so a read and a
// write can be outstanding at once while Beast answers pings and close
// frames itself; the public calls wait for their operation to finish.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <future>

#include "base/encoding.h"
#include "base/http_server_internal.h"
#include "base/text.h"
#include "base/websocket.h"

namespace base::http::detail {

namespace bws = boost::beast::websocket;

Status check_upgrade(ResponseWriter& w, const Request& r) {
  auto refuse = [&](int status, std::string why) {
    w.headers().set("Sec-Websocket-Version", "13");
    plain_error(w, status_text(status), status);
    return fail(std::move(why));
  };
  if (!token_list_contains(r.headers, "Connection", "upgrade"))
    return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                       "'Connection' header");
  if (!token_list_contains(r.headers, "Upgrade", "websocket"))
    return refuse(400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
                       "'Upgrade' header");
  if (r.method != "GET")
    return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  if (!token_list_contains(r.headers, "Sec-Websocket-Version", "13"))
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (r.headers.has("Origin")) {
    auto origin = parse_url(r.headers.get("Origin"));
    if (!origin || !iequals(origin->host_port(), r.host))
      return refuse(403, "websocket: request origin not allowed");
  }
  auto key = base64_decode(trim(r.headers.get("Sec-Websocket-Key")));
  if (!key || key->size() != 16)
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                       "value of 16-byte in length");
  return {};
}

namespace {

std::string_view close_code_name(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
  }
  return "";
}

Error close_error(int code, std::string reason, std::string_view cause = {}) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = close_code_name(code); !name.empty()) text += " (" + std::string(name) + ")";
  std::string tail = reason.empty() ? std::string(cause) : reason;
  if (!tail.empty()) text += ": " + tail;
  auto detail = std::make_shared<WsCloseDetail>();
  detail->code = code;
  detail->reason = std::move(reason);
  return Error(std::move(text)).with_detail(std::move(detail));
}

class ServerWebSocket final : public WebSocket {
 public:
  explicit ServerWebSocket(std::shared_ptr<SocketGuard> guard) : guard_(std::move(guard)) {}

  // Completes the handshake on the calling thread, then starts the I/O
  // thread. Beast closes its socket by itself after a close handshake or a
  // failure, so it gets a duplicate; the guard's descriptor stays open until
  // this object ends and shutdowns through it never reach a reused number.
  Status start(int fd, int family, const bhttp::request<bhttp::empty_body>& req) {
    beast::error_code ec;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail("websocket: dup: " + errno_text(errno));
    ws_.next_layer().assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
    if (ec) {
      ::close(copy);
      return fail("websocket: " + ec.message());
    }
    ws_.set_option(bws::stream_base::decorator([](bws::response_type& res) { res.erase(bhttp::field::server); }));
    ws_.read_message_max(0);  // no limit until set_read_limit
    // A message goes out as one frame, its header and payload in one write;
    // 4 KiB fragments cost a system call and an I/O step each.
    ws_.auto_fragment(false);
    // No idle limit; the close handshake started by close() waits a bounded
    // time for the peer's answering frame.
    bws::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.accept(req, ec);
    if (ec) return fail("websocket: " + ec.message());
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  ~ServerWebSocket() override {
    guard_->shutdown();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    beast::error_code ec;
    ws_.next_layer().close(ec);
    guard_->close([&] { ::close(guard_->fd); });
  }

  Result<WsMessage> read() override {
    bool binary = false;
    int code = 0;
    std::string reason;
    auto ec = run([&](auto done) {
      ws_.async_read(rbuf_, [this, &binary, &code, &reason, done](beast::error_code e, size_t) mutable {
        binary = ws_.got_binary();
        if (e == bws::error::closed) {
          code = ws_.reason().code;
          reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        }
        done(e);
      });
    });
    if (ec) {
      guard_->shutdown();  // the connection is over either way
      if (ec == bws::error::closed) return fail(close_error(code == 0 ? 1005 : code, reason));
      if (ec == bws::error::message_too_big) return fail(close_error(1009, "", "read limit exceeded"));
      bool eof = ec == net::error::eof || ec == net::error::connection_reset || ec == bhttp::error::end_of_stream;
      return fail(close_error(1006, "", eof ? "unexpected EOF" : ec.message()));
    }
    WsMessage m{binary, beast::buffers_to_string(rbuf_.data())};
    rbuf_.consume(rbuf_.size());
    return m;
  }

  Status write(const WsMessage& message) override {
    std::lock_guard lock(write_mu_);
    auto ec = run([&](auto done) {
      ws_.binary(message.binary);
      ws_.async_write(net::buffer(message.data), [done](beast::error_code e, size_t) mutable { done(e); });
    });
    if (ec) return fail("websocket: write: " + ec.message());
    return {};
  }

  Status ping(std::string_view payload) override {
    if (payload.size() > 125) return fail("websocket: control frame too long");
    std::lock_guard lock(write_mu_);
    auto ec = run([&](auto done) {
      ws_.async_ping(bws::ping_data(payload.data(), payload.size()), [done](beast::error_code e) mutable { done(e); });
    });
    if (ec) return fail("websocket: ping: " + ec.message());
    return {};
  }

  Status close(int code, std::string_view reason) override {
    if (reason.size() > 123) return fail("websocket: control frame too long");
    std::lock_guard lock(write_mu_);
    auto ec = run([&](auto done) {
      bws::close_reason cr;
      cr.code = static_cast<uint16_t>(code);
      cr.reason = bws::reason_string(reason.data(), reason.size());
      ws_.async_close(cr, [done](beast::error_code e) mutable { done(e); });
    });
    guard_->shutdown();
    if (ec && ec != net::error::eof && ec != beast::error::timeout) return fail("websocket: close: " + ec.message());
    return {};
  }

  void abort() override { guard_->shutdown(); }

  void set_read_limit(size_t bytes) override {
    net::post(ioc_, [this, bytes] { ws_.read_message_max(bytes); });
  }

 private:
  // Starts an operation on the I/O thread and waits for its completion.
  template <class Start>
  beast::error_code run(Start start) {
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto future = promise->get_future();
    net::post(ioc_, [promise, start = std::move(start)]() mutable {
      start([promise](beast::error_code ec) { promise->set_value(ec); });
    });
    try {
      return future.get();
    } catch (const std::future_error&) {  // the I/O thread was stopped
      return net::error::operation_aborted;
    }
  }

  std::shared_ptr<SocketGuard> guard_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
  bws::stream<tcp::socket, false> ws_{ioc_};
  std::thread thread_;
  std::mutex write_mu_;      // one data or control frame at a time
  beast::flat_buffer rbuf_;  // used by the reading thread only
};

}  // namespace

Result<std::unique_ptr<WebSocket>> accept_websocket(std::shared_ptr<SocketGuard> guard, int fd, int family,
                                                    const bhttp::request<bhttp::empty_body>& req) {
  auto ws = std::make_unique<ServerWebSocket>(std::move(guard));
  TRY(ws->start(fd, family, req));
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace base::http::detail
