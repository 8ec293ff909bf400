// User administration: the route table of client.h, and the avatar and
// security-parameter requests that do not fit it.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/http.h"
#include "morvane/client.h"

namespace morvane {

// Expands to the body of one Context method per table row. PARAMS and PATHARGS each arrive in one
// pair of parentheses, so their commas do not split the macro's arguments.
#define MORVANE_DEFINE_ROUTE_OP(Name, METHOD, PATH, R, PARAMS, PATHARGS, BODY)                      \
  base::Result<R> clientImpl::Name##Context(const base::Context& ctx, MORVANE_PARAMS_THEN PARAMS    \
                                                const RequestOpts* opts) {                          \
    return roundTrip<R>(ctx, METHOD, formatPath(PATH, {MORVANE_UNPAREN PATHARGS}), BODY, opts);     \
  }
MORVANE_USER_ADMIN_ROUTES(MORVANE_DEFINE_ROUTE_OP)
#undef MORVANE_DEFINE_ROUTE_OP

base::Result<JsonValue> clientImpl::GetUserSecurityParamsContext(const base::Context& ctx, std::string_view session,
                                                                 const RequestOpts* opts) {
  std::string path = "/users/security-params";
  // Escaping keeps the session one value: a raw "a&b" would be read as session=a plus a second
  // parameter b. An empty session leaves the query off instead of sending a blank one.
  if (!session.empty()) path += "?session=" + base::http::query_escape(session);
  return roundTrip<JsonValue>(ctx, "GET", path, kNoBody, opts);
}

namespace {

// The one response check of the raw avatar requests: no 401 retry, a bare
// ErrorResponse for a status outside 2xx.
base::Status rawExchange(clientImpl& c, const base::http::ClientRequest& req) {
  TRY_ASSIGN(auto resp, c.send(req));
  // 200 and 299 pass, 199 and 300 do not, so a 304 counts as a failure too. A failed send has
  // already returned above.
  if (resp.status < 200 || resp.status > 299) {
    return base::fail(c.replyError(req, resp));
  }
  return {};
}

}  // namespace

base::Status clientImpl::UploadUserAvatarContext(const base::Context& ctx, std::string_view userID,
                                                 std::string_view image, const RequestOpts* opts) {
  // The image is not searched for the boundary; 240 random bits make a clash negligible. In hex
  // they give 60 characters, within the 70 that multipart allows, and need no quoting in the
  // header.
  TRY_ASSIGN(auto rnd, base::random_bytes(30));
  std::string boundary = base::hex_encode(rnd);
  std::string body = "--" + boundary + "\r\n" +
                     "Content-Disposition: form-data; name=\"image\"; filename=\"avatar\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  body.append(image);
  // The leading CRLF belongs to the delimiter, not to the image, and the trailing dashes mark the
  // last part.
  body += "\r\n--" + boundary + "--\r\n";
  TRY_ASSIGN(auto req, newRequest(ctx, "PUT", formatPath("/users/%s/avatar", {userID}), opts));
  req.body = std::move(body);
  req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  return rawExchange(*this, req);
}

base::Status clientImpl::DeleteUserAvatarContext(const base::Context& ctx, std::string_view userID,
                                                 const RequestOpts* opts) {
  TRY_ASSIGN(auto req, newRequest(ctx, "DELETE", formatPath("/users/%s/avatar", {userID}), opts));
  return rawExchange(*this, req);
}

}  // namespace morvane
