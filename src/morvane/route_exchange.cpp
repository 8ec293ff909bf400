#include "morvane/route_exchange.h"

#include "base/http.h"

namespace morvane::routes {

base::Result<std::string> rawExchange(clientImpl& c, const base::Context& ctx, std::string_view method,
                                      std::string_view path, const std::optional<std::string_view>& body,
                                      const RequestOpts* opts) {
  TRY_ASSIGN(auto req, c.newRequest(ctx, method, path, opts));
  if (body) req.body = std::string(*body);
  TRY_ASSIGN(auto resp, c.send(req));
  if (resp.status < 200 || resp.status > 299) return base::fail(c.replyError(req, resp));
  return std::move(resp.body);
}

std::string queryIfSet(char sep, std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  return std::string(1, sep) + std::string(key) + "=" + base::http::query_escape(value);
}

}  // namespace morvane::routes
