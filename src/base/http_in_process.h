// In-process calls with a choice of rules (see serve_in_process in http.h
// for the server's).
#pragma once

#include <string>

#include "base/http.h"

namespace base::http {

struct InProcessOptions {
  // The server's rules: the headers as they stand at the status, the type
  // of a body without Content-Type sniffed, no body for HEAD, 1xx, 204 and
  // 304, and an upgrade answered 500. Off: what the handler wrote, with the
  // headers as they stand when it returns, and an upgrade fails with
  // upgrade_error, answering nothing.
  bool server_rules = true;
  std::string upgrade_error = "websocket: an in-process request cannot be taken over as a WebSocket";
};

Response serve_in_process(const Handler& handler, Request& request, const InProcessOptions& options);

}  // namespace base::http
