// The request context: what a request's work finds in its base::Context,
// the session, the connection's backend client and a maker of streams for
// the request.
#pragma once

#include <memory>
#include <optional>

#include "agentcore/connection/backend.h"
#include "agentcore/connection/session.h"
#include "agentcore/connection/stream.h"
#include "base/context.h"

namespace agentcore::connection {

base::Context WithRequestContext(const base::Context& parent, std::shared_ptr<const Session> session,
                                 BackendClientPtr client, StreamMaker maker);
std::shared_ptr<const Session> SessionFromContext(const base::Context& ctx);
BackendClientPtr MorvaneClientFromContext(const base::Context& ctx);
std::optional<StreamMaker> StreamMakerFromContext(const base::Context& ctx);

}  // namespace agentcore::connection
