/*
 * Carries a request's session, client and stream maker in its context, one string key each. The
 * writer layers three contexts over the parent, and the readers fetch by key and cast back, so
 * both sides must agree on the key and on the exact type stored.
 */
#include "agentcore/connection/context.h"

#include <any>
#include <string>

namespace agentcore::connection {
namespace {

const std::string kSessionKey = "vmcontrol.connection.session";
const std::string kClientKey = "vmcontrol.connection.client";
const std::string kStreamMakerKey = "vmcontrol.connection.streammaker";

}  // namespace

base::Context WithRequestContext(const base::Context& parent, std::shared_ptr<const Session> session,
                                 BackendClientPtr client, StreamMaker maker) {
  base::Context c = base::Context::with_value(parent, kSessionKey, std::move(session));
  c = base::Context::with_value(c, kClientKey, std::move(client));
  return base::Context::with_value(c, kStreamMakerKey, std::move(maker));
}

// The cast matches the exact type: a pointer to a non-const Session under this key would read as
// null.
std::shared_ptr<const Session> SessionFromContext(const base::Context& ctx) {
  auto v = ctx.value(kSessionKey);
  if (auto* s = std::any_cast<std::shared_ptr<const Session>>(&v)) return *s;
  return nullptr;
}

BackendClientPtr MorvaneClientFromContext(const base::Context& ctx) {
  auto v = ctx.value(kClientKey);
  if (auto* c = std::any_cast<BackendClientPtr>(&v)) return *c;
  return nullptr;
}

// An empty maker counts as absent, so a returned one can be called.
std::optional<StreamMaker> StreamMakerFromContext(const base::Context& ctx) {
  auto v = ctx.value(kStreamMakerKey);
  if (auto* m = std::any_cast<StreamMaker>(&v); m && *m) return *m;
  return std::nullopt;
}

}  // namespace agentcore::connection
