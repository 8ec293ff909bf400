// WebSocket connections (server side from ResponseWriter::upgrade_websocket,
// client side from dial). Reads are for one thread; writes are serialised
// by the connection, so any thread may write, one frame at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace base::http {

// The read limit of every connection until set_read_limit changes it.
inline constexpr size_t kDefaultReadLimit = 16u << 20;

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Close details seen on a failed read.
struct WsCloseDetail : ErrorDetail {
  int code = 0;  // 1000 normal, 1001 going away, 1006 abnormal...
  std::string reason;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Next data message; a close frame or broken connection fails with a
  // WsCloseDetail attached.
  virtual Result<WsMessage> read() = 0;
  virtual Status write(const WsMessage& message) = 0;
  // A binary message of the caller's bytes, not copied where the
  // connection can avoid it.
  virtual Status write_binary(std::string_view data) { return write(WsMessage{true, std::string(data)}); }
  virtual Status ping(std::string_view payload = {}) = 0;
  // Sends a close frame with code and reason (serialised with writes).
  virtual Status close(int code, std::string_view reason) = 0;
  // Closes the underlying connection without a close frame.
  virtual void abort() = 0;
  // The largest message read: one past it fails the read with close code
  // 1009, which is sent to the peer as well. kDefaultReadLimit until set;
  // 0 lifts the limit.
  virtual void set_read_limit(size_t bytes) = 0;
  // Runs handler on the reading thread for each pong received (keep-alive).
  virtual void set_pong_handler(std::function<void()> handler) { (void)handler; }
};

// ---- Client side ----

struct DialOptions {
  Headers headers;              // extra handshake headers (Cookie...)
  std::string ca_certs_pem;     // trusted roots in place of the system's when not empty
  std::chrono::milliseconds handshake_timeout{45000};  // TCP, proxy, TLS and upgrade together
  bool proxy_from_environment = true;  // HTTP CONNECT through the environment's proxy
  std::string proxy;            // "http://host:port" in place of the environment's
  Context context = Context::background();  // cancels the dial
};

// The server's answer to a handshake it refused.
struct WsHandshakeDetail : ErrorDetail {
  int status = 0;
  Headers headers;
  std::string body;
};

// Opens a client connection to a ws:// or wss:// URL. A refused upgrade
// fails with a WsHandshakeDetail; transport failures carry the same
// TransportErrorDetail as the HTTP client's (base/http_client.h).
Result<std::unique_ptr<WebSocket>> dial_websocket(const std::string& url, const DialOptions& options);

}  // namespace base::http
