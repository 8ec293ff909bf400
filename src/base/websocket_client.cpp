// Client side of WebSocket connections over Boost.Beast: the dial (proxy,
// TCP and upgrade) and plain connections; TLS lives in
// websocket_client_tls.cpp.
#include "base/text.h"
#include "base/websocket_client_internal.h"

namespace base::http {
namespace {

using namespace ws_client;
using PlainWs = bws::stream<beast::tcp_stream>;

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
  beast::tcp_stream stream(*ioc);
  auto deadline = std::chrono::steady_clock::now() + o.handshake_timeout;
  Dial d{*ioc, o, t.host, host_header, t.target};
  bool& cancelled = d.cancelled;
  auto arm = [&] { d.arm(stream, deadline); };
  auto failed = [&](const beast::error_code& ec, const std::string& what) { return d.failed(ec, what); };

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

  if (!t.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(stream));
    TRY(upgrade(*ws, d));
    return std::unique_ptr<WebSocket>(new ClientWebSocket<PlainWs>(std::move(ioc), nullptr, std::move(ws)));
  }

  return dial_tls(ioc, std::move(stream), d, deadline);
}

}  // namespace base::http
