// The per-application server of one application run, as the launcher's
// router and state operations see it.
#pragma once

#include "base/http.h"

namespace launcher {

class appServer {
 public:
  virtual ~appServer() = default;
  // Answers every request the launcher routes to the running application.
  virtual void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) = 0;
  // Closes the run's agent connections and tunnels; never fails.
  virtual void stop() = 0;
};

}  // namespace launcher
