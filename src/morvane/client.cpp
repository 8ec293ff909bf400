/*
 * Builds the API client and carries its requests to the backend. newRequest joins the URL, renews
 * the session when keep-alive credentials are set and adds the cookie; send makes the exchange,
 * and doRoundTripJSON adds one retry after a 401 and wraps failures. dialWS takes a shorter way to
 * a WebSocket with the same cookie rules. The stored session is shared by all calls under
 * mutSession_, while mutRenew_ lets one login run at a time. Reply bodies and URLs pass through
 * the redaction helpers before they reach an error text.
 */
#include "morvane/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/http.h"
#include "base/json_record.h"
#include "base/text.h"

namespace morvane {
namespace {

// "^(https?)://([^/]+)/?$", case-sensitive.
bool matchBaseURL(std::string_view url, std::string& scheme, std::string& host) {
  if (url.starts_with("https://")) {
    scheme = "https";
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    scheme = "http";
    url.remove_prefix(7);
  } else {
    return false;
  }
  if (url.ends_with("/")) url.remove_suffix(1);
  if (url.empty() || url.find('/') != std::string_view::npos) return false;
  host = std::string(url);
  return true;
}

std::chrono::milliseconds to_millis(std::chrono::nanoseconds d) {
  // Zero and negative durations become 0. Others round up, so 200 microseconds turn into 1 ms and
  // not into 0, which would read as no limit.
  if (d.count() <= 0) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// Go's operation name of a method in url.Error texts ("Get", "Post"...).
std::string op_name(std::string_view method) {
  std::string out = base::to_lower(method);
  // "POST" becomes "Post". The cast matters because toupper is undefined for negative char values.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

base::Status check_url(const std::string& url) {
  // Looks at unsigned bytes, so those from 0x80 up pass; a space is refused with the same text as
  // a control character.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ')
      return base::fail(fmt::format("parse {}: net/url: invalid control character in URL", base::quote(url)));
  return {};
}

}  // namespace

// ---- Error documents ----

base::json::Value json_encode(const ErrorBody& b) {
  base::json::Value v = base::json::Value::object();
  v["error"] = b.Error;
  v["message"] = b.Message;
  // Optional members are left out when empty, while "error" and "message" are written even when
  // they are.
  if (!b.Details.empty()) v["details"] = base::json::encode(b.Details);
  if (b.Cause) v["cause"] = json_encode(*b.Cause);
  if (!b.Stack.empty()) v["stack"] = base::json::encode(b.Stack);
  return v;
}

base::Status json_decode(const base::json::Value& v, ErrorBody& out) {
  // null leaves out as it was, and so does a missing key for its own field.
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(base::json::type_error(v, "object", ""));
  auto field = [&](std::string_view key) { return base::json::find_ci(v, key); };
  if (auto* f = field("error")) TRY(base::json::decode_field(*f, out.Error, "error"));
  if (auto* f = field("message")) TRY(base::json::decode_field(*f, out.Message, "message"));
  if (auto* f = field("details")) TRY(base::json::decode_field(*f, out.Details, "details"));
  if (auto* f = field("cause"); f && !f->is_null()) {
    // Causes nest to any depth by recursion; one is attached only after it decoded whole.
    auto cause = std::make_shared<ErrorBody>();
    TRY(json_decode(*f, *cause));
    out.Cause = std::move(cause);
  }
  if (auto* f = field("stack")) TRY(base::json::decode_field(*f, out.Stack, "stack"));
  return {};
}

base::Error ErrorResponse::AsError() const {
  // The copy carried as detail is what lets doRoundTripJSON read the status back from an error
  // that send returned.
  return base::Error(Message, ErrorCode()).with_detail(std::make_shared<ErrorResponse>(*this));
}

base::json::Value ErrorResponse::Info() const { return Body ? json_encode(*Body) : base::json::Value(); }

// ---- Helpers ----

std::string redactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  // A token as RFC 6750 writes it after the scheme.
  static const RE2 bearer("(?i)(bearer\\s+)[A-Za-z0-9._~+/-]+=*");
  std::string out(text);
  for (const auto& secret : secrets) {
    // Shorter values would take ordinary words with them.
    if (secret.size() < 4) continue;
    // The search resumes 10 characters on, the length of "[redacted]". Otherwise a secret such as
    // "redacted" would be found in its own replacement without end.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10))
      out.replace(at, secret.size(), "[redacted]");
  }
  // "Bearer abc.def=" becomes "Bearer [redacted]". A token already replaced above is left alone,
  // since "[" is not a token character.
  RE2::GlobalReplace(&out, bearer, "\\1[redacted]");
  return out;
}

std::vector<std::string> requestSecrets(const base::http::ClientRequest& req) {
  std::vector<std::string> out;
  for (const auto& [name, value] : req.cookies) out.push_back(value);
  if (auto q = req.url.find('?'); q != std::string::npos) {
    auto session = base::http::parse_query(std::string_view(req.url).substr(q + 1)).get("session");
    if (!session.empty()) out.push_back(std::move(session));
  }
  return out;
}

ErrorResponse extractError(const base::http::ClientResponse& resp, const std::vector<std::string>& secrets) {
  ErrorResponse er;
  er.Status = resp.status;
  // Hidden in the text before it is read, so no field of the document keeps them.
  std::string text = redactSecrets(resp.body, secrets);
  auto doc = base::json::parse(text);
  // A null document counts as an empty error body, so its message is empty. Arrays, numbers and
  // objects that do not decode fall through to the raw text.
  if (doc && (doc->is_object() || doc->is_null())) {
    auto body = std::make_shared<ErrorBody>();
    if (base::json::decode(*doc, *body)) {
      er.Message = body->Message;
      er.Body = std::move(body);
      return er;
    }
  }
  er.Message = std::move(text);
  return er;
}


base::Result<std::string> getWSURLFromURL(std::string_view baseURL) {
  std::string scheme, host;
  if (!matchBaseURL(baseURL, scheme, host)) return base::fail(std::string(kErrInvalidBaseURL));
  return fmt::format("{}://{}", scheme == "https" ? "wss" : "ws", host);
}

std::string formatPath(std::string_view tmpl, const std::vector<PathArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // A lone "%" at the very end is copied as it is.
    if (tmpl[i] != '%' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    char verb = tmpl[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Arguments are used up in order, one per verb and none for "%%": "/backups/%s/%d" with "d1"
    // and 3 gives "/backups/d1/3". A verb without an argument writes nothing, and spare arguments
    // are ignored.
    const std::string& text = next < args.size() ? args[next].text : std::string();
    ++next;
    switch (verb) {
      case 's': out += base::http::path_escape(text); break;
      case 'q': out += base::http::query_escape(text); break;
      default: out += text; break;  // %d, %t, %r
    }
  }
  return out;
}

std::string redactURL(std::string_view url) { return base::http::redact_query_param(url, "session", "[redacted]"); }

// ---- Construction ----

base::Result<std::shared_ptr<Client>> NewClient(const ClientOptions& opts) {
  TRY_ASSIGN(auto impl, newClientImpl(opts));
  return std::shared_ptr<Client>(std::move(impl));
}

base::Result<std::shared_ptr<clientImpl>> newClientImpl(const ClientOptions& opts, NowFunc now) {
  if (opts.Host.empty() && opts.BaseURL.empty()) return base::fail(std::string(kErrNoHost));
  // The constructor is private and open to this friend function, which make_shared is not.
  std::shared_ptr<clientImpl> c(new clientImpl());
  base::http::ClientOptions http;
  http.cookie_jar = true;
  http.ca_certs_pem = opts.CACertsPEM;
  http.response_header_timeout = to_millis(opts.ResponseHeaderTimeout);
  http.timeout = to_millis(opts.Timeout);
  http.connect_timeout = std::chrono::seconds(30);
  http.tls_handshake_timeout = std::chrono::seconds(10);
  // Kept for the transfer pipelines' many chunk requests to one host.
  http.connection_cache = 100;
  http.idle_per_host = 16;
  http.stall_timeout = opts.StallTimeout.count() > 0 ? to_millis(opts.StallTimeout) : std::chrono::seconds(60);
  http.http2 = true;
  c->httpCli_ = std::make_shared<base::http::Client>(std::move(http));
  // BaseURL wins over Host and UseHTTP. It is put together again without its closing slash, so
  // that newRequest can join paths with a single one.
  if (!opts.BaseURL.empty()) {
    std::string scheme, host;
    if (!matchBaseURL(opts.BaseURL, scheme, host)) return base::fail(std::string(kErrInvalidBaseURL));
    c->morvaneBaseURL_ = fmt::format("{}://{}", scheme, host);
  } else {
    c->morvaneBaseURL_ = fmt::format("{}://{}", opts.UseHTTP ? "http" : "https", opts.Host);
  }
  // Also the check on Host, which was taken as given above: a Host with a slash in it fails here
  // as an invalid base URL.
  TRY_ASSIGN(c->morvaneBaseWSURL_, getWSURLFromURL(c->morvaneBaseURL_));
  c->caCertsPEM_ = opts.CACertsPEM;
  // SessionCookieName goes before CookieName; with neither, the member's default name stays.
  if (!opts.SessionCookieName.empty()) c->sessionCookieName_ = opts.SessionCookieName;
  else if (!opts.CookieName.empty()) c->sessionCookieName_ = opts.CookieName;
  c->chunkWindow_ = opts.ChunkWindow > 0 ? opts.ChunkWindow : 4;
  if (opts.ReplyLimit > 0) c->replyLimit_ = static_cast<size_t>(opts.ReplyLimit);
  // Without credentials there is no renewal at all, and the client sends just the session it was
  // given.
  c->skaCredendials_ = opts.KeepAliveCredentials;
  c->wsTimings_ = opts.WebSocket;
  c->wsHandshakeTimeout_ = to_millis(opts.WebSocket.Handshake);
  c->now_ = now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); });
  return c;
}

// ---- Stored session ----

void clientImpl::SetSession(types::SessionInfo session) {
  base::WriterLock lock(mutSession_);
  sessionInfo_ = std::move(session);
}

void clientImpl::ClearSession() {
  base::WriterLock lock(mutSession_);
  sessionInfo_.reset();
}

std::optional<types::SessionInfo> clientImpl::storedSession() const {
  base::ReaderLock lock(mutSession_);
  // Returns a copy, so the caller needs no lock.
  return sessionInfo_;
}

bool clientImpl::sessionValid() {
  // A session counts as valid only with at least 300 seconds left: one that ends at 12:05:00
  // passes at 12:00:00 and no longer at 12:00:01. The margin keeps it from running out while a
  // request is under way.
  auto threshold = types::Timestamp::FromTime(now_() + std::chrono::seconds(300));
  base::ReaderLock lock(mutSession_);
  return sessionInfo_ && !(sessionInfo_->Expires < threshold);
}

base::Status clientImpl::renewSession() {
  if (!skaCredendials_ || sessionValid()) return {};
  // mutSession_ must not be held here, because the login ends in SetSession, which locks it for
  // writing. The login's own requests need NoSKA: without it newRequest would come back to this
  // function and lock mutRenew_ a second time on the same thread.
  std::lock_guard renew(mutRenew_);
  if (sessionValid()) return {};  // another task renewed meanwhile
  auto st = requestSession();
  if (!st) return base::fail(base::Error::wrap("renewSession: failed to renew session", st.error()));
  return {};
}

base::Status clientImpl::requestSession() {
  // The caller's cancellation does not reach the renewal's login.
  auto auth = SimpleVMAuthenticationContext(base::Context::background(), skaCredendials_->UUID,
                                            skaCredendials_->PrivKey);
  if (!auth) return base::fail(base::Error::wrap("requestSession: failed to authenticate", auth.error()));
  SetSession(auth->SessionInfo);
  return {};
}

std::optional<std::string> clientImpl::getSessionCookie(const RequestOpts* opts) {
  // A session given with the request goes first, then the stored one. NoSKA skips the renewal
  // only; a stored session is still sent.
  if (opts && !opts->Session.empty()) return opts->Session;
  if (skaCredendials_ && !(opts && opts->NoSKA)) {
    // After a failed renewal no cookie is returned, even if an old session is still stored.
    if (!renewSession()) return std::nullopt;
  }
  base::ReaderLock lock(mutSession_);
  if (sessionInfo_ && !sessionInfo_->ID.empty()) return sessionInfo_->ID;
  return std::nullopt;
}

// ---- Request road ----

base::Result<base::http::ClientRequest> clientImpl::newRequest(const base::Context& ctx, std::string_view method,
                                                               std::string_view path, const RequestOpts* opts) {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = morvaneBaseURL_ + (path.starts_with("/") ? "" : "/") + std::string(path);
  // Comes before the renewal, so a bad path costs no login.
  TRY(check_url(req.url));
  if (skaCredendials_ && !(opts && opts->NoSKA)) {
    // getSessionCookie would renew too, but turns a failure into a missing cookie. Renewing here
    // first reports the error, and the later call normally finds the session valid.
    auto st = renewSession();
    if (!st) return base::fail(base::Error::wrap("failed to renew session", st.error()));
  }
  // One cookie of this name: the request's own value, never a jar copy beside it.
  if (auto cookie = getSessionCookie(opts)) req.cookies.emplace_back(sessionCookieName_, *cookie);
  req.context = ctx;
  return req;
}

base::Result<base::http::ClientResponse> clientImpl::send(base::http::ClientRequest req, size_t body_limit) {
  int status = 0;
  bool headRefused = false;
  // Moved out before on_head is replaced, since the wrapper below calls it.
  auto ownHead = std::move(req.on_head);
  req.on_head = [&](const base::http::ClientResponse& head) -> base::Status {
    // Noted as soon as the head arrives, so the status is known even when reading the body fails
    // afterwards.
    status = head.status;
    if (!ownHead) return {};
    auto st = ownHead(head);
    headRefused = !st;
    return st;
  };
  auto resp = httpCli_->send(req, body_limit ? body_limit : replyLimit_);
  // Status 0 means that no head came, which is a transport failure. A refusal by the caller's own
  // hook keeps its own error. A 502 whose body passes the limit becomes an ErrorResponse with 502,
  // but a 200 with a broken body goes to the branch below.
  if (!resp && status != 0 && !headRefused && (status < 200 || status > 299)) {
    ErrorResponse er;
    er.Status = status;
    er.Message = "Failed to read body of response: " + redactSecrets(resp.error().text(), requestSecrets(req));
    return base::fail(er.AsError());
  }
  if (!resp) {
    return base::fail(base::Error::wrapped_as(
        fmt::format("{} {}: {}", op_name(req.method), base::quote(redactURL(req.url)), resp.error().text()),
        resp.error()));
  }
  return resp;
}

base::Error clientImpl::replyError(const base::http::ClientRequest& req,
                                   const base::http::ClientResponse& resp) const {
  // The secrets come from the request itself, so a reply that echoes its cookie does not carry it
  // into the error.
  return extractError(resp, requestSecrets(req)).AsError();
}

base::Status clientImpl::doRoundTripJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body,
                                         const std::function<base::Status(std::string_view)>& decode,
                                         const RequestOpts* opts,
                                         std::optional<std::chrono::milliseconds> timeout) {
  for (int attempt = 0;; ++attempt) {
    // Built anew for each attempt, so that the retry carries the cookie of the renewed session.
    TRY_ASSIGN(auto req, newRequest(ctx, method, path, opts));
    req.timeout = timeout;
    if (body) {
      req.body = *body;
      req.headers.set("Content-Type", "application/json; charset=utf-8");
    }
    // req is passed as a copy because the error texts below still need its URL and cookies.
    auto resp = send(req);
    // A reply outside 2xx, its body read or not.
    const ErrorResponse* unread = resp ? nullptr : resp.error().own<ErrorResponse>();
    // No status is known here, so there is nothing to retry on.
    if (!resp && !unread) return base::fail(std::move(resp.error()));
    int64_t status = unread ? unread->Status : resp->status;
    if (status == 401 && skaCredendials_ && !(opts && opts->NoSKA) && attempt == 0) {
      // Without this the stored session could still look unexpired, and renewSession would return
      // without a login. A second 401 is not retried: attempt is then 1, and it ends in the error
      // below.
      ClearSession();
      auto st = renewSession();
      if (!st) return base::fail(base::Error::wrap("failed to renew session", st.error()));
      continue;
    }
    if (unread || status < 200 || status > 299) {
      // An unread reply already has its ErrorResponse; for one that was read, replyError builds it
      // from the body.
      return base::fail(base::Error::wrap(
          fmt::format("Request failed with url: {} and with status: {}", redactURL(req.url), status),
          unread ? resp.error() : replyError(req, *resp)));
    }
    // Operations without a result pass no decoder, and their reply body is ignored.
    if (!decode) return {};
    return decode(resp->body);
  }
}

base::Result<std::unique_ptr<base::http::WebSocket>> clientImpl::dialWS(const base::Context& ctx,
                                                                        std::string_view path,
                                                                        const RequestOpts* opts) {
  // NoWSS picks the base URL with http or https; the path is joined as in newRequest.
  std::string url = (opts && opts->NoWSS ? morvaneBaseURL_ : morvaneBaseWSURL_) + (path.starts_with("/") ? "" : "/") +
                    std::string(path);
  base::http::DialOptions dial;
  dial.ca_certs_pem = caCertsPEM_;
  dial.handshake_timeout = wsHandshakeTimeout_;
  dial.context = ctx;
  // A failed renewal leaves the dial without a cookie.
  std::vector<std::string> secrets;
  if (auto cookie = getSessionCookie(opts)) {
    dial.headers.set("Cookie", sessionCookieName_ + "=" + *cookie);
    // Kept to hide the cookie should the handshake's reply body repeat it.
    secrets.push_back(*cookie);
  }
  auto ws = base::http::dial_websocket(url, dial);
  if (!ws) {
    // Stays "<nil>" when the error has no handshake reply with it; otherwise the text looks like
    // &{StatusCode:403 Body:"denied"}.
    std::string reply = "<nil>";
    if (auto* hs = ws.error().find<base::http::WsHandshakeDetail>())
      reply = fmt::format("&{{StatusCode:{} Body:{}}}", hs->status,
                          base::quote(redactSecrets(hs->body, secrets)));
    return base::fail(base::Error::wrapped_as(
        fmt::format("websocket connection to {} failed: {}, with body: {}", redactURL(url), ws.error().text(), reply),
        ws.error()));
  }
  return ws;
}

}  // namespace morvane
