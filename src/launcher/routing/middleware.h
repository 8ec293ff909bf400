// The layers around the launcher's router.
#pragma once

#include <string>

#include "base/http.h"

namespace launcher::routing {

// The value under which in-process requests carry their mark.
inline constexpr const char* kInProcessKey = "launcher.inProcessKey";
bool isInProcess(const base::http::Request& r);
// Marks the window's requests as in-process.
base::http::Handler inProcess(base::http::Handler next);
// 421 unless the Host names 127.0.0.1 or localhost.
base::http::Handler localHostOnly(base::http::Handler next);
// Cross-origin answers for the window's own origins.
base::http::Handler webviewCORS(base::http::Handler next);
// The request target with the session key's value (and a sign-in return's
// code) redacted.
std::string redactedURI(const base::http::Request& r);
base::http::Handler loggingMiddleware(base::http::Handler next);
// As loggingMiddleware for a route the page polls: the line is logged after
// the handler, and only when its answer (status and body) differs from the
// one before, so a steady poll adds nothing to the log.
base::http::Handler pollLoggingMiddleware(base::http::Handler next);
base::http::Handler routeLogger(std::string name, base::http::Handler next);

}  // namespace launcher::routing
