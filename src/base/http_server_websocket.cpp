// The server side of WebSockets: the upgrade checks and the handshake;
// frames are read and written by websocket_framing on the callers' threads.
#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/websocket/stream.hpp>

#include "base/encoding.h"
#include "base/http_server_internal.h"
#include "base/text.h"
#include "base/websocket.h"
#include "base/websocket_framing.h"

namespace base::http::detail {

namespace bws = boost::beast::websocket;

// Decides whether a request may become a WebSocket and answers the handshake. check_upgrade stops
// at the first mismatch and sends the error reply itself, so its caller must not answer again.
// accept_websocket wraps the guarded descriptor for framing, then has Beast write the handshake
// reply through a duplicate of it. It does not look at Origin, so check_upgrade has to pass first.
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
  // A request without Origin passes, since clients other than browsers usually send none. One that
  // does not parse is refused like a foreign one.
  if (r.headers.has("Origin")) {
    auto origin = parse_url(r.headers.get("Origin"));
    if (!origin || !iequals(origin->host_port(), r.host))
      return refuse(403, "websocket: request origin not allowed");
  }
  // The length is tested after decoding: 16 bytes take 24 Base64 characters with padding.
  auto key = base64_decode(trim(r.headers.get("Sec-Websocket-Key")));
  if (!key || key->size() != 16)
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                       "value of 16-byte in length");
  return {};
}

Result<std::unique_ptr<WebSocket>> accept_websocket(std::shared_ptr<SocketGuard> guard, int fd, int family,
                                                    const bhttp::request<bhttp::empty_body>& req) {
  FramedSocket s;
  s.fd = fd;
  s.shutdown = [guard] { guard->shutdown(); };
  // Closing through the guard marks it closed, so a later shutdown from another thread does
  // nothing. Both lambdas hold the guard and keep it alive.
  s.release = [guard] { guard->close([&] { ::close(guard->fd); }); };
  auto framed = framed_websocket(std::move(s), {});  // shuts and closes the socket on failure
  // Beast answers the handshake on a duplicate that ends with this block;
  // frames then go through the guarded descriptor on the callers' threads.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail("websocket: dup: " + errno_text(errno));
  net::io_context ioc;
  bws::stream<tcp::socket, false> ws(ioc);
  beast::error_code ec;
  ws.next_layer().assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
  // A failed assign leaves the duplicate unowned, so it is closed by hand; once assigned, ws
  // closes it on each return.
  if (ec) {
    ::close(copy);
    return fail("websocket: " + ec.message());
  }
  ws.set_option(bws::stream_base::decorator([](bws::response_type& res) { res.erase(bhttp::field::server); }));
  // The request is already parsed, so this writes the reply without reading, and no frame bytes
  // end up in ws's own buffer.
  ws.accept(req, ec);
  if (ec) return fail("websocket: " + ec.message());
  return framed;
}

}  // namespace base::http::detail
