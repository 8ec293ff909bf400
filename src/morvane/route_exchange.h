// How the rows of the endpoint route tables run (see route_table.h); used
// only by the sources that define a table's operations.
#pragma once

#include <fmt/format.h>

#include "morvane/client.h"

namespace morvane::routes {

// A raw request body: the bytes as they are, with no content type.
struct RawBody {
  std::string_view bytes;
};

template <class R, class B>
base::Result<R> exchange_json(clientImpl& c, const base::Context& ctx, std::string_view method,
                              std::string_view path, const B& body, const RequestOpts* opts) {
  return c.roundTrip<R>(ctx, method, path, body, opts);
}

// The exchange without the client's whole-request time-out: it lasts as
// long as the backend takes, bounded by ctx and the transport's own limits.
template <class R, class B>
base::Result<R> exchange_jsonUntimed(clientImpl& c, const base::Context& ctx, std::string_view method,
                                     std::string_view path, const B& body, const RequestOpts* opts) {
  return c.roundTrip<R>(ctx, method, path, body, opts, std::chrono::milliseconds(0));
}

// The reply goes into the caller's destination; without one it is dropped.
template <class R>
base::Result<R> exchange_jsonInto(clientImpl& c, const base::Context& ctx, std::string_view method,
                                  std::string_view path, const JsonDestination& dest, const RequestOpts* opts) {
  static_assert(std::is_void_v<R>, "the destination is the result");
  return c.doRoundTripJSON(ctx, method, path, std::nullopt, dest, opts);
}

base::Result<std::string> rawExchange(clientImpl& c, const base::Context& ctx, std::string_view method,
                                      std::string_view path, const std::optional<std::string_view>& body,
                                      const RequestOpts* opts);

template <class R, class B>
base::Result<R> exchange_raw(clientImpl& c, const base::Context& ctx, std::string_view method, std::string_view path,
                             const B& body, const RequestOpts* opts) {
  std::optional<std::string_view> bytes;
  if constexpr (std::is_same_v<B, RawBody>) bytes = body.bytes;
  auto text = rawExchange(c, ctx, method, path, bytes, opts);
  if constexpr (std::is_void_v<R>) {
    if (!text) return base::fail(std::move(text.error()));
    return {};
  } else {
    static_assert(std::is_same_v<R, std::string>, "a raw exchange gives text or nothing");
    return text;
  }
}

template <class R>
base::Result<R> wrapFailure(base::Result<R> r) {
  return r;
}
template <class R, class... A>
base::Result<R> wrapFailure(base::Result<R> r, std::string_view message, const A&... args) {
  if (r) return r;
  return base::fail(base::Error::wrap(fmt::format(fmt::runtime(message), args...), std::move(r.error())));
}

// sep, "key=" and the escaped value, or nothing when the value is empty.
std::string queryIfSet(char sep, std::string_view key, std::string_view value);

// The bytes of a raw body.
inline RawBody raw(const base::Bytes& bytes) {
  return {std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

}  // namespace morvane::routes

// Defines the Context form of one row.
#define MORVANE_DEFINE_ROUTE(Name, Scope, Exchange, Method, Path, R, PARAMS, PATHARGS, BODY, ...)            \
  base::Result<R> clientImpl::Name##Context(const base::Context& ctx MORVANE_ROUTE_DEF_PARAMS_##Scope PARAMS) { \
    return ::morvane::routes::wrapFailure(                                                                      \
        ::morvane::routes::exchange_##Exchange<R>(*this, ctx, Method, formatPath(Path, {MORVANE_UNPAREN PATHARGS}), \
                                                  BODY, MORVANE_ROUTE_OPTS_##Scope) __VA_OPT__(, ) __VA_ARGS__);  \
  }
