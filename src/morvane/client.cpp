#include "morvane/client.h"

#include <fmt/format.h>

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
  if (d.count() <= 0) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// Go's operation name of a method in url.Error texts ("Get", "Post"...).
std::string op_name(std::string_view method) {
  std::string out = base::to_lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

base::Status check_url(const std::string& url) {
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
  if (!b.Details.empty()) v["details"] = base::json::encode(b.Details);
  if (b.Cause) v["cause"] = json_encode(*b.Cause);
  if (!b.Stack.empty()) v["stack"] = base::json::encode(b.Stack);
  return v;
}

base::Status json_decode(const base::json::Value& v, ErrorBody& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(base::json::type_error(v, "object", ""));
  auto field = [&](std::string_view key) { return base::json::find_ci(v, key); };
  if (auto* f = field("error")) TRY(base::json::decode_field(*f, out.Error, "error"));
  if (auto* f = field("message")) TRY(base::json::decode_field(*f, out.Message, "message"));
  if (auto* f = field("details")) TRY(base::json::decode_field(*f, out.Details, "details"));
  if (auto* f = field("cause"); f && !f->is_null()) {
    auto cause = std::make_shared<ErrorBody>();
    TRY(json_decode(*f, *cause));
    out.Cause = std::move(cause);
  }
  if (auto* f = field("stack")) TRY(base::json::decode_field(*f, out.Stack, "stack"));
  return {};
}

base::Error ErrorResponse::AsError() const {
  return base::Error(Message, ErrorCode()).with_detail(std::make_shared<ErrorResponse>(*this));
}

base::json::Value ErrorResponse::Info() const { return Body ? json_encode(*Body) : base::json::Value(); }

// ---- Helpers ----

ErrorResponse extractError(const base::http::ClientResponse& resp) {
  ErrorResponse er;
  er.Status = resp.status;
  auto doc = base::json::parse(resp.body);
  if (doc && (doc->is_object() || doc->is_null())) {
    auto body = std::make_shared<ErrorBody>();
    if (base::json::decode(*doc, *body)) {
      er.Message = body->Message;
      er.Body = std::move(body);
      return er;
    }
  }
  er.Message = resp.body;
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
    if (tmpl[i] != '%' || i + 1 >= tmpl.size()) {
      out += tmpl[i];
      continue;
    }
    char verb = tmpl[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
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
  std::shared_ptr<clientImpl> c(new clientImpl());
  base::http::ClientOptions http;
  http.cookie_jar = true;
  http.ca_certs_pem = opts.CACertsPEM;
  http.response_header_timeout = to_millis(opts.ResponseHeaderTimeout);
  http.timeout = to_millis(opts.Timeout);
  http.connect_timeout = std::chrono::seconds(30);
  http.http2 = true;
  c->httpCli_ = std::make_shared<base::http::Client>(std::move(http));
  if (!opts.BaseURL.empty()) {
    std::string scheme, host;
    if (!matchBaseURL(opts.BaseURL, scheme, host)) return base::fail(std::string(kErrInvalidBaseURL));
    c->morvaneBaseURL_ = fmt::format("{}://{}", scheme, host);
  } else {
    c->morvaneBaseURL_ = fmt::format("{}://{}", opts.UseHTTP ? "http" : "https", opts.Host);
  }
  TRY_ASSIGN(c->morvaneBaseWSURL_, getWSURLFromURL(c->morvaneBaseURL_));
  c->caCertsPEM_ = opts.CACertsPEM;
  if (!opts.SessionCookieName.empty()) c->sessionCookieName_ = opts.SessionCookieName;
  else if (!opts.CookieName.empty()) c->sessionCookieName_ = opts.CookieName;
  c->chunkWindow_ = opts.ChunkWindow > 0 ? opts.ChunkWindow : 4;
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
  return sessionInfo_;
}

bool clientImpl::sessionValid() {
  auto threshold = types::Timestamp::FromTime(now_() + std::chrono::seconds(300));
  base::ReaderLock lock(mutSession_);
  return sessionInfo_ && !(sessionInfo_->Expires < threshold);
}

base::Status clientImpl::renewSession() {
  if (!skaCredendials_ || sessionValid()) return {};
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
  if (opts && !opts->Session.empty()) return opts->Session;
  if (skaCredendials_ && !(opts && opts->NoSKA)) {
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
  TRY(check_url(req.url));
  if (skaCredendials_ && !(opts && opts->NoSKA)) {
    auto st = renewSession();
    if (!st) return base::fail(base::Error::wrap("failed to renew session", st.error()));
  }
  // One cookie of this name: the request's own value, never a jar copy beside it.
  if (auto cookie = getSessionCookie(opts)) req.cookies.emplace_back(sessionCookieName_, *cookie);
  req.context = ctx;
  return req;
}

base::Result<base::http::ClientResponse> clientImpl::send(const base::http::ClientRequest& req, size_t body_limit) {
  auto resp = httpCli_->send(req, body_limit);
  if (!resp) {
    return base::fail(base::Error::wrapped_as(
        fmt::format("{} {}: {}", op_name(req.method), base::quote(redactURL(req.url)), resp.error().text()),
        resp.error()));
  }
  return resp;
}

base::Status clientImpl::doRoundTripJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body,
                                         const std::function<base::Status(std::string_view)>& decode,
                                         const RequestOpts* opts,
                                         std::optional<std::chrono::milliseconds> timeout) {
  for (int attempt = 0;; ++attempt) {
    TRY_ASSIGN(auto req, newRequest(ctx, method, path, opts));
    req.timeout = timeout;
    if (body) {
      req.body = *body;
      req.headers.set("Content-Type", "application/json; charset=utf-8");
    }
    TRY_ASSIGN(auto resp, send(req));
    if (resp.status == 401 && skaCredendials_ && !(opts && opts->NoSKA) && attempt == 0) {
      ClearSession();
      auto st = renewSession();
      if (!st) return base::fail(base::Error::wrap("failed to renew session", st.error()));
      continue;
    }
    if (resp.status < 200 || resp.status > 299) {
      return base::fail(base::Error::wrap(
          fmt::format("Request failed with url: {} and with status: {}", redactURL(req.url), resp.status),
          extractError(resp).AsError()));
    }
    if (!decode) return {};
    return decode(resp.body);
  }
}

base::Result<std::unique_ptr<base::http::WebSocket>> clientImpl::dialWS(const base::Context& ctx,
                                                                        std::string_view path,
                                                                        const RequestOpts* opts) {
  std::string url = (opts && opts->NoWSS ? morvaneBaseURL_ : morvaneBaseWSURL_) + (path.starts_with("/") ? "" : "/") +
                    std::string(path);
  base::http::DialOptions dial;
  dial.ca_certs_pem = caCertsPEM_;
  dial.handshake_timeout = wsHandshakeTimeout_;
  dial.context = ctx;
  // A failed renewal leaves the dial without a cookie.
  if (auto cookie = getSessionCookie(opts)) dial.headers.set("Cookie", sessionCookieName_ + "=" + *cookie);
  auto ws = base::http::dial_websocket(url, dial);
  if (!ws) {
    std::string reply = "<nil>";
    if (auto* hs = ws.error().find<base::http::WsHandshakeDetail>())
      reply = fmt::format("&{{StatusCode:{} Body:{}}}", hs->status, base::quote(hs->body));
    return base::fail(base::Error::wrapped_as(
        fmt::format("websocket connection to {} failed: {}, with body: {}", redactURL(url), ws.error().text(), reply),
        ws.error()));
  }
  return ws;
}

}  // namespace morvane
