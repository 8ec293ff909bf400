// The shape of the endpoint route tables (sftp_routes.h, vm_routes.h,
// drive_routes.h, infra_routes.h). One row declares one operation:
//
//   X(Name, Scope, Exchange, Method, Path template, Result, (parameters), (path arguments), body
//     [, failure message, message arguments...])
//
// Scope says where the operation lives and whether it takes request options
// last: client (in Client, no options), clientOpts (in Client, options),
// impl (clientImpl only, no options), implOpts (clientImpl only, options).
// Operations without options always run with the stored session.
//
// Exchange: json (one JSON round trip), jsonUntimed (the same without the
// client's whole-request time-out) or raw (no content type, no 401 retry,
// the bare ErrorResponse on a bad status; a std::string result is the reply
// body unchanged).
//
// Path templates take formatPath's verbs: %s an escaped path segment, %q an
// escaped query value, %d a decimal, %t true or false, %r text unchanged.
// Body is kNoBody, or an expression over the parameters.
//
// With a failure message (fmt syntax, "{}" for the arguments after it) a
// failure reads "message: cause" and keeps the cause reachable.
#pragma once

#include "morvane/options.h"

// In Client: the pure virtual Context form and the forwarding plain form.
#define MORVANE_ROUTE_IN_CLIENT_client(...) __VA_ARGS__
#define MORVANE_ROUTE_IN_CLIENT_clientOpts(...) __VA_ARGS__
#define MORVANE_ROUTE_IN_CLIENT_impl(...)
#define MORVANE_ROUTE_IN_CLIENT_implOpts(...)
// In clientImpl: overrides of the Client rows, declarations of the others.
#define MORVANE_ROUTE_OVERRIDE_client(...) __VA_ARGS__
#define MORVANE_ROUTE_OVERRIDE_clientOpts(...) __VA_ARGS__
#define MORVANE_ROUTE_OVERRIDE_impl(...)
#define MORVANE_ROUTE_OVERRIDE_implOpts(...)
#define MORVANE_ROUTE_OWN_client(...)
#define MORVANE_ROUTE_OWN_clientOpts(...)
#define MORVANE_ROUTE_OWN_impl(...) __VA_ARGS__
#define MORVANE_ROUTE_OWN_implOpts(...) __VA_ARGS__

// Parameter lists after the context, with and without default arguments.
#define MORVANE_ROUTE_DECL_PARAMS_client(...) __VA_OPT__(, ) __VA_ARGS__
#define MORVANE_ROUTE_DECL_PARAMS_impl(...) __VA_OPT__(, ) __VA_ARGS__
#define MORVANE_ROUTE_DECL_PARAMS_clientOpts(...) , __VA_ARGS__ __VA_OPT__(, ) const RequestOpts* opts = nullptr
#define MORVANE_ROUTE_DECL_PARAMS_implOpts(...) , __VA_ARGS__ __VA_OPT__(, ) const RequestOpts* opts = nullptr
#define MORVANE_ROUTE_DEF_PARAMS_client(...) __VA_OPT__(, ) __VA_ARGS__
#define MORVANE_ROUTE_DEF_PARAMS_impl(...) __VA_OPT__(, ) __VA_ARGS__
#define MORVANE_ROUTE_DEF_PARAMS_clientOpts(...) , __VA_ARGS__ __VA_OPT__(, ) const RequestOpts* opts
#define MORVANE_ROUTE_DEF_PARAMS_implOpts(...) , __VA_ARGS__ __VA_OPT__(, ) const RequestOpts* opts
// The options a row hands to the request road.
#define MORVANE_ROUTE_OPTS_client nullptr
#define MORVANE_ROUTE_OPTS_impl nullptr
#define MORVANE_ROUTE_OPTS_clientOpts opts
#define MORVANE_ROUTE_OPTS_implOpts opts

#define MORVANE_ROUTE_CONTEXT_FORM(Name, Scope, R, PARAMS) \
  base::Result<R> Name##Context(const base::Context& ctx MORVANE_ROUTE_DECL_PARAMS_##Scope PARAMS)
// The plain form forwards its arguments under a background context.
#define MORVANE_ROUTE_PLAIN_FORM(Name, R)                                      \
  template <class... A>                                                       \
  base::Result<R> Name(A&&... args) {                                         \
    return Name##Context(base::Context::background(), std::forward<A>(args)...); \
  }

#define MORVANE_DECLARE_ROUTE_IN_CLIENT(Name, Scope, Exchange, Method, Path, R, PARAMS, PATHARGS, BODY, ...) \
  MORVANE_ROUTE_IN_CLIENT_##Scope(virtual MORVANE_ROUTE_CONTEXT_FORM(Name, Scope, R, PARAMS) = 0;             \
                                  MORVANE_ROUTE_PLAIN_FORM(Name, R))
#define MORVANE_DECLARE_ROUTE_IN_IMPL(Name, Scope, Exchange, Method, Path, R, PARAMS, PATHARGS, BODY, ...) \
  MORVANE_ROUTE_OVERRIDE_##Scope(MORVANE_ROUTE_CONTEXT_FORM(Name, Scope, R, PARAMS) override;)            \
  MORVANE_ROUTE_OWN_##Scope(MORVANE_ROUTE_CONTEXT_FORM(Name, Scope, R, PARAMS);                          \
                            MORVANE_ROUTE_PLAIN_FORM(Name, R))
