// What the handlers check and log about the caller of a request.
#pragma once

#include <utility>

#include "agentcore/logger/logger.h"
#include "base/error.h"
#include "vmcontrol/connection/request.h"

namespace vmcontrol::handlers {

// The log context of the request's user; empty without one.
agentcore::logger::Context UserContext(const connection::Request& r);

// An Info line of the agent logger with the request's user as its context.
template <class... A>
void LogInfo(const connection::Request& r, fmt::format_string<A...> format, A&&... args) {
  agentcore::logger::GetLogger().InfoWithContext(UserContext(r), format, std::forward<A>(args)...);
}

// Nothing when the caller may manage, else the role error of the request.
base::Status NeedManager(const connection::Request& r);

}  // namespace vmcontrol::handlers
