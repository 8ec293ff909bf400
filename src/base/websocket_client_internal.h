// Pieces of the WebSocket client shared by its plain and TLS halves
// (websocket_client.cpp, websocket_client_tls.cpp): the TLS stream's
// instantiations are heavy, so they build in a file of their own.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>  // error codes only
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/websocket.h"

namespace base::http::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

inline Error transport(TransportFailure kind, std::string text, long x509 = 0, std::string leaf = {}) {
  auto d = std::make_shared<TransportErrorDetail>();
  d->kind = kind;
  d->x509_verify_result = x509;
  d->peer_leaf_der = std::move(leaf);
  return Error(std::move(text)).with_detail(std::move(d));
}
// A dial stopped by its context: the context's text and code.
inline Error cancelled_by(const Context& ctx) {
  Error why = ctx.err();
  return transport(TransportFailure::kCancelled, why.text()).with_code(why.code());
}

inline TransportFailure classify(const beast::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return TransportFailure::kTimeout;
  if (ec == asio::error::connection_refused) return TransportFailure::kRefused;
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return TransportFailure::kDns;
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) return TransportFailure::kNoRoute;
  return TransportFailure::kOther;
}

// Runs the caller's io_context until done is set, cancelling the stream
// when the dial's context ends. A step that completed anyway (its result
// was in before the close) still fails: a cancelled dial goes no further.
template <class Lowest>
Status wait_op(asio::io_context& ioc, Lowest& lowest, bool& done, const Context& ctx, bool& cancelled) {
  ioc.restart();
  while (!done) {
    if (!cancelled && ctx.done()) {
      cancelled = true;
      lowest.close();
    }
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  if (cancelled) return fail(cancelled_by(ctx));
  return {};
}

constexpr size_t kMaskStep = 256 * 1024;
constexpr size_t kReadPart = 256 * 1024;

// One connection: a private io thread, started by the constructor and
// joined by the destructor, serves every operation; reads are for one
// caller at a time, writes serialised by write_mu_.
template <class Ws>
class ClientWebSocket : public WebSocket {
 public:
  ClientWebSocket(std::unique_ptr<asio::io_context> ioc, std::shared_ptr<void> keep, std::unique_ptr<Ws> ws)
      : ioc_(std::move(ioc)), keep_(std::move(keep)), ws_(std::move(ws)), work_(asio::make_work_guard(*ioc_)) {
    beast::get_lowest_layer(*ws_).expires_never();
    // A message goes out as one frame, masked in large steps: 4 KiB
    // fragments cost a system call and an I/O step each.
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(kMaskStep);
    ws_->read_message_max(kDefaultReadLimit);
    thread_ = std::thread([this] { ioc_->run(); });
  }
  ~ClientWebSocket() override {
    abort();
    work_.reset();
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<WsMessage> read() override {
    std::promise<Result<WsMessage>> p;
    auto f = p.get_future();
    asio::post(*ioc_, [this, &p] {
      buffer_.clear();
      read_part(p);
    });
    return f.get();
  }

  Status write(const WsMessage& m) override {
    std::lock_guard lock(write_mu_);
    return run([&](auto done) {
      ws_->binary(m.binary);
      ws_->async_write(asio::buffer(m.data), [done](beast::error_code ec, size_t) { done(ec); });
    });
  }
  Status ping(std::string_view payload) override {
    std::lock_guard lock(write_mu_);
    auto cut = payload.substr(0, 125);
    bws::ping_data data(cut.data(), cut.size());
    return run([&](auto done) { ws_->async_ping(data, [done](beast::error_code ec) { done(ec); }); });
  }
  Status close(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    auto cut = reason.substr(0, 123);
    bws::close_reason cr; cr.code = static_cast<uint16_t>(code); cr.reason = (bws::reason_string(cut.data(), cut.size()));
    // A peer that drops TLS right after the close handshake is done, not failed.
    return run([&](auto done) {
      ws_->async_close(cr, [done](beast::error_code ec) {
        done(ec == asio::ssl::error::stream_truncated ? beast::error_code() : ec);
      });
    });
  }
  void abort() override {
    asio::post(*ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    });
  }
  void set_read_limit(size_t bytes) override {
    asio::post(*ioc_, [this, bytes] { ws_->read_message_max(bytes); });
  }

 private:
  // On the io thread: the message in parts of at most kReadPart bytes, so
  // that the buffer grows with the bytes that arrive rather than with the
  // length a frame header announces.
  void read_part(std::promise<Result<WsMessage>>& p) {
    ws_->async_read_some(buffer_, kReadPart, [this, &p](beast::error_code ec, size_t) {
      if (ec) {
        auto d = std::make_shared<WsCloseDetail>();
        d->code = ec == bws::error::closed ? static_cast<int>(ws_->reason().code)
                  : ec == bws::error::message_too_big ? 1009
                                                      : 1006;
        d->reason = std::string(ws_->reason().reason.c_str());
        std::string text = ec == bws::error::closed
                               ? fmt::format("websocket: close {} {}", d->code, d->reason)
                               : "websocket: " + ec.message();
        p.set_value(fail(Error(text).with_detail(std::move(d))));
        return;
      }
      if (!ws_->is_message_done()) return read_part(p);
      p.set_value(WsMessage{!ws_->got_text(), beast::buffers_to_string(buffer_.data())});
    });
  }

  template <class Start>
  Status run(Start start) {
    std::promise<beast::error_code> p;
    auto f = p.get_future();
    asio::post(*ioc_, [&] { start([&p](beast::error_code ec) { p.set_value(ec); }); });
    auto ec = f.get();
    if (ec) return fail("websocket: " + ec.message());
    return {};
  }

  std::unique_ptr<asio::io_context> ioc_;
  std::shared_ptr<void> keep_;  // what the stream refers to (its TLS context)
  std::unique_ptr<Ws> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex write_mu_;
  beast::flat_buffer buffer_;
};

// What a dial in progress shares with its steps.
struct Dial {
  asio::io_context& ioc;
  const DialOptions& options;
  std::string host;         // the server's, for SNI and verification
  std::string host_header;  // Host of the upgrade request
  std::string target;       // path and query
  bool cancelled = false;

  Error failed(const beast::error_code& ec, const std::string& what) const {
    if (cancelled) return cancelled_by(options.context);
    return transport(classify(ec), what + ": " + ec.message());
  }
  void arm(beast::tcp_stream& stream, std::chrono::steady_clock::time_point deadline) const {
    if (options.handshake_timeout.count() > 0) stream.expires_at(deadline);
    else stream.expires_never();
  }
};

// The upgrade request and its answer on a connected stream.
template <class Ws>
Status upgrade(Ws& ws, Dial& d) {
  const DialOptions& o = d.options;
  ws.set_option(bws::stream_base::decorator([&o](bws::request_type& req) {
    for (const auto& [k, v] : o.headers.items()) req.set(k, v);
  }));
  bws::response_type res;
  beast::error_code ec;
  bool done = false;
  ws.async_handshake(res, d.host_header, d.target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  TRY(wait_op(d.ioc, beast::get_lowest_layer(ws), done, o.context, d.cancelled));
  if (ec) {
    if (ec == bws::error::upgrade_declined) {
      auto detail = std::make_shared<WsHandshakeDetail>();
      detail->status = static_cast<int>(res.result_int());
      for (const auto& f : res) detail->headers.add(std::string(f.name_string()), std::string(f.value()));
      detail->body = res.body();
      return fail(Error("websocket: bad handshake").with_detail(std::move(detail)));
    }
    return fail(d.failed(ec, "websocket handshake"));
  }
  return {};
}

// The TLS half: handshake, upgrade and the connection over TLS, which takes
// ioc on success. Both are taken by reference: a moved-from Beast stream
// still holds timers of ioc, so it must end before ioc does.
Result<std::unique_ptr<WebSocket>> dial_tls(std::unique_ptr<asio::io_context>& ioc, beast::tcp_stream&& stream, Dial& d,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace base::http::ws_client
