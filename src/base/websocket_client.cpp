// Client side of WebSocket connections over Boost.Beast.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/openssl.h"
#include "base/text.h"
#include "base/websocket.h"

namespace base::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using PlainWs = bws::stream<beast::tcp_stream>;
using TlsWs = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

Error transport(TransportFailure kind, std::string text, long x509 = 0, std::string leaf = {}) {
  auto d = std::make_shared<TransportErrorDetail>();
  d->kind = kind;
  d->x509_verify_result = x509;
  d->peer_leaf_der = std::move(leaf);
  return Error(std::move(text)).with_detail(std::move(d));
}

TransportFailure classify(const beast::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return TransportFailure::kTimeout;
  if (ec == asio::error::connection_refused) return TransportFailure::kRefused;
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return TransportFailure::kDns;
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) return TransportFailure::kNoRoute;
  return TransportFailure::kOther;
}

// Runs the caller's io_context until done is set, cancelling the stream
// when the dial's context ends.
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
  return {};
}

// One connection: a private io thread serves every operation; reads are
// for one caller at a time, writes serialised by write_mu_.
template <class Ws>
class ClientWebSocket : public WebSocket {
 public:
  ClientWebSocket(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<asio::ssl::context> tls, std::unique_ptr<Ws> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)), work_(asio::make_work_guard(*ioc_)) {
    beast::get_lowest_layer(*ws_).expires_never();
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
      ws_->async_read(buffer_, [this, &p](beast::error_code ec, size_t) {
        if (ec) {
          auto d = std::make_shared<WsCloseDetail>();
          d->code = ec == bws::error::closed ? static_cast<int>(ws_->reason().code) : 1006;
          d->reason = std::string(ws_->reason().reason.c_str());
          std::string text = ec == bws::error::closed
                                 ? fmt::format("websocket: close {} {}", d->code, d->reason)
                                 : "websocket: " + ec.message();
          p.set_value(fail(Error(text).with_detail(std::move(d))));
          return;
        }
        p.set_value(WsMessage{!ws_->got_text(), beast::buffers_to_string(buffer_.data())});
      });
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
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<Ws> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex write_mu_;
  beast::flat_buffer buffer_;
};

std::unique_ptr<asio::ssl::context> make_tls(const std::string& pem) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_verify_mode(asio::ssl::verify_peer);
  if (pem.empty()) {
    SSL_CTX_set_default_verify_paths(tls->native_handle());  // honours SSL_CERT_FILE and SSL_CERT_DIR
    return tls;
  }
  SSL_CTX_set_cert_store(tls->native_handle(), base::tls::new_store(base::tls::parse_pem_certificates(pem)));
  return tls;
}

// The leaf certificate seen during verification, kept for the error.
int leaf_index() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}
int capture_leaf(int ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* leaf = ssl ? static_cast<std::string*>(SSL_get_ex_data(ssl, leaf_index())) : nullptr;
  if (leaf) base::tls::capture_leaf_der(store, *leaf);
  return ok;
}

struct Target {
  bool tls = false;
  std::string host, port, target;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> dial_websocket(const std::string& url, const DialOptions& o) {
  TRY_ASSIGN(auto u, parse_url(url));
  Target t;
  if (u.scheme == "wss") t.tls = true;
  else if (u.scheme != "ws") return fail(fmt::format("websocket: bad scheme {}", quote(u.scheme)));
  t.host = u.host;
  t.port = u.port.empty() ? (t.tls ? "443" : "80") : u.port;
  t.target = u.raw_path.empty() ? "/" : u.raw_path;
  if (!u.raw_query.empty()) t.target += "?" + u.raw_query;
  std::string host_header = u.port.empty() ? u.host_port() : u.host_port();

  std::string proxy = !o.proxy.empty() ? o.proxy : (o.proxy_from_environment ? proxy_for_url(url) : "");
  std::string dial_host = t.host, dial_port = t.port;
  if (!proxy.empty()) {
    TRY_ASSIGN(auto pu, parse_url(proxy));
    dial_host = pu.host;
    dial_port = pu.port.empty() ? "80" : pu.port;
  }

  auto ioc = std::make_unique<asio::io_context>();
  std::unique_ptr<asio::ssl::context> tls;
  if (t.tls) tls = make_tls(o.ca_certs_pem);
  beast::tcp_stream stream(*ioc);
  auto deadline = std::chrono::steady_clock::now() + o.handshake_timeout;
  auto arm = [&] {
    if (o.handshake_timeout.count() > 0) stream.expires_at(deadline);
    else stream.expires_never();
  };
  bool cancelled = false;
  auto failed = [&](const beast::error_code& ec, const std::string& what) -> Error {
    if (cancelled) return transport(TransportFailure::kCancelled, o.context.err().text());
    return transport(classify(ec), what + ": " + ec.message());
  };

  // Resolve and connect.
  tcp::resolver resolver(*ioc);
  beast::error_code ec;
  bool done = false;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(dial_host, dial_port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  {
    ioc->restart();
    while (!done) {
      if (!cancelled && o.context.done()) {
        cancelled = true;
        resolver.cancel();
      }
      ioc->run_one_for(std::chrono::milliseconds(50));
    }
  }
  if (ec) return fail(failed(ec, fmt::format("dial tcp: lookup {}", dial_host)));
  arm();
  done = false;
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  TRY(wait_op(*ioc, stream, done, o.context, cancelled));
  if (ec) return fail(failed(ec, fmt::format("dial tcp {}:{}", dial_host, dial_port)));
  // Frames are written as they come; waiting to coalesce them stalls round trips.
  stream.socket().set_option(tcp::no_delay(true), ec);
  ec = {};

  beast::flat_buffer buf;
  if (!proxy.empty()) {
    bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, t.host + ":" + t.port, 11};
    connect.set(bhttp::field::host, t.host + ":" + t.port);
    done = false;
    bhttp::async_write(stream, connect, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    TRY(wait_op(*ioc, stream, done, o.context, cancelled));
    if (ec) return fail(failed(ec, "proxyconnect tcp"));
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    done = false;
    bhttp::async_read_header(stream, buf, parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    TRY(wait_op(*ioc, stream, done, o.context, cancelled));
    if (ec) return fail(failed(ec, "proxyconnect tcp"));
    if (parser.get().result_int() != 200)
      return fail(transport(TransportFailure::kOther,
                            fmt::format("proxyconnect tcp: proxy refused: {}", parser.get().result_int())));
  }

  if (buf.size()) return fail("websocket: proxy sent data before the handshake");

  auto handshake = [&](auto& ws) -> Result<std::unique_ptr<WebSocket>> {
    ws.set_option(bws::stream_base::decorator([&o](bws::request_type& req) {
      for (const auto& [k, v] : o.headers.items()) req.set(k, v);
    }));
    bws::response_type res;
    done = false;
    ws.async_handshake(res, host_header, t.target, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    TRY(wait_op(*ioc, beast::get_lowest_layer(ws), done, o.context, cancelled));
    if (ec) {
      if (ec == bws::error::upgrade_declined) {
        auto d = std::make_shared<WsHandshakeDetail>();
        d->status = static_cast<int>(res.result_int());
        for (const auto& f : res) d->headers.add(std::string(f.name_string()), std::string(f.value()));
        d->body = res.body();
        return fail(Error("websocket: bad handshake").with_detail(std::move(d)));
      }
      return fail(failed(ec, "websocket handshake"));
    }
    return nullptr;
  };

  if (!t.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(stream));
    TRY(handshake(*ws));
    return std::unique_ptr<WebSocket>(new ClientWebSocket<PlainWs>(std::move(ioc), nullptr, std::move(ws)));
  }

  auto ws = std::make_unique<TlsWs>(std::move(stream), *tls);
  SSL* ssl = ws->next_layer().native_handle();
  boost::system::error_code addr_ec;
  asio::ip::make_address(t.host, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(ssl, t.host.c_str());
  std::string leaf;
  SSL_set_ex_data(ssl, leaf_index(), &leaf);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, capture_leaf);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (addr_ec) X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  else X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  arm();
  done = false;
  ws->next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  TRY(wait_op(*ioc, beast::get_lowest_layer(*ws), done, o.context, cancelled));
  if (ec) {
    if (cancelled) return fail(transport(TransportFailure::kCancelled, o.context.err().text()));
    long verify = SSL_get_verify_result(ssl);
    auto kind = ec == beast::error::timeout ? TransportFailure::kTimeout : TransportFailure::kTls;
    std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ec.message();
    return fail(transport(kind, "tls: " + why, verify, std::move(leaf)));
  }
  SSL_set_ex_data(ssl, leaf_index(), nullptr);
  TRY(handshake(*ws));
  return std::unique_ptr<WebSocket>(new ClientWebSocket<TlsWs>(std::move(ioc), std::move(tls), std::move(ws)));
}

}  // namespace base::http
