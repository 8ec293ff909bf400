/*
 * Builds requests for the OneDrive API and sends them. The New... methods resolve and check an
 * address and fill in body and headers without sending; Do then sends the request through one of
 * two transports and reduces the reply to a JSON value or an error. Error texts pass through the
 * redaction helpers where they could carry a secret or a token.
 */
#include "onedrive/client.h"

#include <cctype>

#include "base/json_record.h"
#include "base/text.h"

namespace onedrive {

namespace {

constexpr size_t kReplyLimit = size_t{1} << 30;

// Go's URL-error form: `Get "https://...": cause`.
std::string urlOp(const std::string& method) {
  // "GET" becomes "Get". The casts to unsigned char are needed because toupper and tolower are
  // undefined for negative values.
  std::string op = method;
  for (size_t i = 0; i < op.size(); ++i)
    op[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(op[i]))
                                     : std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

bool isAbsolute(const std::string& ref) { return ref.find("://") != std::string::npos; }

// "scheme://host[:port]" of an absolute URL.
std::string origin(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return {};
  auto slash = url.find('/', p + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

}  // namespace

// Replaces what follows each "bearer ", in any letter case, up to white space or a quote: "Bearer
// abc def" becomes "Bearer [redacted] def". Stopping at quotes keeps the shape of quoted or JSON
// text around the token.
std::string redactBearer(std::string text) {
  constexpr std::string_view kScheme = "bearer ";
  for (size_t at = 0; at + kScheme.size() <= text.size();) {
    if (!base::starts_with_ci(std::string_view(text).substr(at), kScheme)) {
      ++at;
      continue;
    }
    size_t start = at + kScheme.size();
    size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'')
      ++end;
    // Nothing follows the scheme, so there is nothing to replace; moving on to start keeps the
    // loop advancing.
    if (end == start) {
      at = start;
      continue;
    }
    text.replace(start, end - start, "[redacted]");
    at = start + std::string_view("[redacted]").size();
  }
  return text;
}

std::string HTTPClient::Redact(std::string text) const { return redactBearer(std::move(text)); }

PlainHTTPClient::PlainHTTPClient(base::http::ClientOptions options) : client_(std::move(options)) {}

base::Result<base::http::ClientResponse> PlainHTTPClient::Send(const base::http::ClientRequest& request) {
  return client_.send(request, kReplyLimit);
}

std::string ToString(DriveSpecialFolder f) {
  switch (f) {
    case DriveSpecialFolder::Documents: return "documents";
    case DriveSpecialFolder::Photos: return "photos";
    case DriveSpecialFolder::CameraRoll: return "cameraroll";
    case DriveSpecialFolder::AppRoot: return "approot";
    case DriveSpecialFolder::Music: return "music";
  }
  // Reached only by a value outside the enumerators.
  return {};
}
std::string ToString(ShareLinkType t) {
  switch (t) {
    case ShareLinkType::View: return "view";
    case ShareLinkType::Edit: return "edit";
    case ShareLinkType::Embed: return "embed";
  }
  return {};
}
std::string ToString(ShareLinkScope s) {
  switch (s) {
    case ShareLinkScope::Anonymous: return "anonymous";
    case ShareLinkScope::Organization: return "organization";
  }
  return {};
}

base::json::Value json_encode(const UploadSessionUploadResponse& r) {
  base::json::Value v = base::json::encode(r.Item);
  // The session's members sit beside the item's in one flat object and are written last, so they
  // win over members of the same name.
  v["expirationDateTime"] = r.ExpirationDateTime;
  v["nextExpectedRanges"] = r.NextExpectedRanges;
  return v;
}

base::Status json_decode(const base::json::Value& v, UploadSessionUploadResponse& r) {
  // The session's members are decoded into a separate struct first, so an error there leaves r
  // untouched.
  UploadSessionFields f;
  TRY(base::json::decode(v, f));
  TRY(base::json::decode(v, r.Item));
  r.ExpirationDateTime = std::move(f.ExpirationDateTime);
  r.NextExpectedRanges = std::move(f.NextExpectedRanges);
  return {};
}

std::string sanitizeURL(const std::string& url) {
  return base::http::redact_query_param(url, "client_secret", "REDACTED");
}

// Keeps two transports: the caller's, and a plain one that Do uses when its plain argument is
// true. Without a caller's transport both are plain.
Client::Client(std::shared_ptr<HTTPClient> http, std::string baseURL, std::string apiRoot)
    : http_(http ? std::move(http) : std::make_shared<PlainHTTPClient>()),
      plain_(std::make_shared<PlainHTTPClient>()),
      baseURL_(std::move(baseURL)),
      apiRoot_(std::move(apiRoot)) {}

std::string Client::resolve(const std::string& ref) const {
  if (isAbsolute(ref)) return ref;
  if (ref.starts_with("/")) return origin(baseURL_) + ref;
  auto q = baseURL_.find_first_of("?#");
  return (q == std::string::npos ? baseURL_ : baseURL_.substr(0, q)) + ref;
}

base::Result<base::http::ClientRequest> Client::NewRequest(const std::string& method, const std::string& path,
                                                           const base::json::Value* body) const {
  auto parsed = base::http::parse_url(baseURL_);
  if (!parsed) return base::fail(parsed.error());
  if (!parsed->path.ends_with("/"))
    return base::fail("BaseURL must have a trailing slash, but " + base::quote(baseURL_) + " does not.");
  base::http::ClientRequest req;
  req.method = method;
  req.url = resolve(path);
  if (auto u = base::http::parse_url(req.url); !u) return base::fail(u.error());
  if (body) {
    req.body = base::json::write(*body);
    req.headers.set("Content-Type", "application/json");
  }
  return req;
}

// Sends the request and stores the reply's JSON in target, which may be null when the caller needs
// only the status. A 204 succeeds without touching target, so the caller's earlier value remains.
base::Status Client::Do(const base::Context* ctx, base::http::ClientRequest request, bool plain,
                        base::json::Value* target) {
  if (!ctx) return base::fail("context must be non-nil");
  request.context = *ctx;
  auto resp = (plain ? plain_ : http_)->Send(request);
  if (!resp) {
    // Once the context is done its own error is returned bare, so the caller sees the cancellation
    // or timeout and not the transport's wording of it.
    if (ctx->done()) return base::fail(ctx->err());
    return base::fail(base::Error::wrapped_as(
        urlOp(request.method) + " " + base::quote(sanitizeURL(request.url)) + ": " + resp.error().text(),
        std::move(resp.error())));
  }
  // An accepted job that is still running is described only by its Location header, which is
  // passed on as {"Location": "..."}.
  if (resp->status == 202 && resp->body.empty() && resp->headers.has("Location")) {
    base::json::Value loc = base::json::Value::object();
    loc["Location"] = resp->headers.get("Location");
    if (target) *target = std::move(loc);
    return {};
  }
  // Has to come before the parse, because a 204 has no body to read.
  if (resp->status == 204) return {};

  bool ok = resp->status >= 200 && resp->status <= 299;
  // A parse error is held back until the status is known: an HTML page with status 502 is reported
  // as "HTTP 502", not as bad JSON.
  auto doc = base::json::parse_first(resp->body);
  if (doc) {
    ErrorResponse er;
    if (auto st = base::json::decode(*doc, er); !st) {
      // A body of the wrong shape matters only on success; a refusal goes on to the plain status
      // error.
      if (ok) return st;
    } else if (er.error) {
      // An error object fails the call even with a 2xx status. Its text reads "code - message",
      // with the inner error's date in brackets when there is one.
      std::string text = er.error->Code + " - " + er.error->Message;
      if (er.error->Inner) text += " (" + er.error->Inner->Date + ")";
      return base::fail((plain ? plain_ : http_)->Redact(std::move(text)));
    }
  }
  // A refusal without a Graph error body is still a refusal.
  if (!ok) return base::fail("HTTP " + std::to_string(resp->status));
  if (!doc) return base::fail(doc.error());
  if (target) *target = std::move(*doc);
  return {};
}

base::Result<base::http::ClientRequest> Client::NewFileUploadRequest(const std::string& path,
                                                                     const std::string& contentType,
                                                                     std::shared_ptr<std::string> content) const {
  TRY_ASSIGN(auto req, NewRequest("PUT", path));
  if (!content) return base::fail("Please provide the file reader.");
  // Moves the bytes out of the shared string, so other holders must not rely on its contents
  // afterwards, and a repeat needs a fresh copy. The null check above has to come first.
  req.body = std::move(*content);
  req.headers.set("Content-Type", contentType);
  return req;
}

base::Result<base::http::ClientRequest> Client::NewSessionFileUploadRequest(const std::string& uploadURL,
                                                                            int64_t offset, int64_t total,
                                                                            std::shared_ptr<std::string> chunk) const {
  // Built without NewRequest, so the base address's trailing slash is not checked and no
  // Content-Type is set.
  base::http::ClientRequest req;
  req.method = "PUT";
  req.url = resolve(uploadURL);
  if (auto u = base::http::parse_url(req.url); !u) return base::fail(u.error());
  int64_t length = chunk ? static_cast<int64_t>(chunk->size()) : 0;
  if (chunk) req.body = std::move(*chunk);
  req.headers.set("Content-Length", std::to_string(length));
  // The end of the range is inclusive, hence the - 1: a 100-byte chunk at offset 100 of 250 gives
  // "bytes 100-199/250".
  req.headers.set("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) +
                                       "/" + std::to_string(total));
  return req;
}

base::Result<base::http::ClientRequest> Client::NewRequestToOneDrive(const std::string& method,
                                                                     const std::string& url,
                                                                     const base::json::Value* body) const {
  // Stays empty unless one of the two accepted forms matches, and the check after them turns that
  // into the error.
  std::string resolved;
  if (isAbsolute(url)) {
    auto u = base::http::parse_url(url);
    auto root = base::http::parse_url(apiRoot_);
    if (u && root && u->scheme == root->scheme && u->host_port() == root->host_port() &&
        u->path.starts_with(root->path))
      resolved = url;
  } else if (url.starts_with("/test-onedrive-api")) {
    // This form resolves against the origin of baseURL_, not against apiRoot_.
    resolved = resolve(url);
  }
  if (resolved.empty()) return base::fail("The given URL " + base::quote(url) + " is not a OneDrive API URL.");
  base::http::ClientRequest req;
  req.method = method;
  req.url = resolved;
  if (body) {
    req.body = base::json::write(*body);
    req.headers.set("Content-Type", "application/json");
  }
  return req;
}

}  // namespace onedrive
