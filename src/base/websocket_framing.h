// WebSocket framing over a connected socket whose handshake is done, read
// and written on the callers' own threads: no I/O thread and no hand-over
// per frame. One thread reads at a time; writes (control frames included)
// are serialised, each frame one gathered write. A message goes out as one
// frame; fragmented messages are read whole.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/websocket.h"

namespace base::http::detail {

struct FramedSocket {
  int fd = -1;                     // blocking mode is set on it
  std::function<void()> shutdown;  // ends blocked reads and writes; may be called often
  std::function<void()> release;   // closes the descriptor, once, when the WebSocket ends
};

struct FramingOptions {
  bool client = false;   // masks what it sends and wants unmasked frames
  std::string buffered;  // bytes already read past the handshake
  // How long close() waits for the peer's answering close frame.
  std::chrono::milliseconds close_timeout{5000};
};

std::unique_ptr<WebSocket> framed_websocket(FramedSocket socket, FramingOptions options);

// Whether the comma-separated header holds token, any case (http_server.cpp).
bool token_list_contains(const Headers& h, std::string_view name, std::string_view token);

// The close error of a server-side read: "websocket: close <code> (<name>):
// <reason or cause>" with a WsCloseDetail.
Error close_error(int code, std::string reason, std::string_view cause = {});

}  // namespace base::http::detail
