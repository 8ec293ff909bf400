#include "base/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libpsl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/crypto_tls.h"
#include "base/mutex.h"
#include "base/text.h"

namespace base::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- Environment proxies ----

struct UrlParts {
  std::string scheme, host, port, path;
};

// The parts libcurl itself will use; a URL it rejects gives empty parts
// (and fails when sent). Host names are lower-cased, brackets removed.
UrlParts split_url(const std::string& url) {
  UrlParts p;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), kFlags) != CURLUE_OK) {
    p.path = "/";
    return p;
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  p.scheme = to_lower(part(CURLUPART_SCHEME));
  p.host = part(CURLUPART_HOST);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.host = to_lower(p.host);
  p.port = part(CURLUPART_PORT);
  p.path = part(CURLUPART_PATH);
  if (p.path.empty() || p.path[0] != '/') p.path = "/";
  return p;
}

std::string env_either(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool no_proxy_matches(const std::string& host, const std::string& port) {
  std::string list = env_either("NO_PROXY", "no_proxy");
  for (auto& raw : split(list, ',')) {
    std::string entry = to_lower(std::string(trim(raw)));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.starts_with(".")) entry = entry.substr(1);
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}

// ---- Cookie jar (RFC 6265) ----

struct StoredCookie {
  std::string name, value, domain, path;
  bool host_only = true, secure = false;
  std::optional<std::chrono::system_clock::time_point> expires;
  uint64_t created = 0;
};

class CookieJar {
 public:
  void store(const std::string& set_cookie, const UrlParts& url, const std::string& request_path) {
    auto parts = split(set_cookie, ';');
    if (parts.empty()) return;
    std::string_view first = trim(parts[0]);
    auto eq = first.find('=');
    if (eq == std::string_view::npos) return;
    StoredCookie c;
    c.name = std::string(trim(first.substr(0, eq)));
    c.value = std::string(trim(first.substr(eq + 1)));
    if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"') c.value = c.value.substr(1, c.value.size() - 2);
    if (c.name.empty()) return;
    std::string domain_attr, path_attr;
    std::optional<std::chrono::system_clock::time_point> max_age_expiry, date_expiry;
    auto now = std::chrono::system_clock::now();
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view av = trim(parts[i]);
      auto e = av.find('=');
      std::string key = to_lower(trim(av.substr(0, e)));
      std::string val = e == std::string_view::npos ? "" : std::string(trim(av.substr(e + 1)));
      if (key == "domain") {
        domain_attr = to_lower(val);
        if (domain_attr.starts_with(".")) domain_attr = domain_attr.substr(1);
      } else if (key == "path") {
        path_attr = val;
      } else if (key == "secure") {
        c.secure = true;
      } else if (key == "max-age") {
        char* endp = nullptr;
        long long secs = std::strtoll(val.c_str(), &endp, 10);
        if (endp && *endp == 0 && !val.empty())
          max_age_expiry = secs <= 0 ? now - std::chrono::seconds(1) : now + std::chrono::seconds(secs);
      } else if (key == "expires") {
        time_t t = curl_getdate(val.c_str(), nullptr);
        if (t != -1) date_expiry = std::chrono::system_clock::from_time_t(t);
      }
    }
    c.expires = max_age_expiry ? max_age_expiry : date_expiry;
    if (domain_attr.empty() || domain_attr == url.host) {
      c.domain = url.host;
      c.host_only = true;
    } else {
      // A domain cookie must cover the host and not be a public suffix.
      if (!psl_is_cookie_domain_acceptable(psl_builtin(), url.host.c_str(), domain_attr.c_str())) return;
      c.domain = domain_attr;
      c.host_only = false;
    }
    if (path_attr.empty() || path_attr[0] != '/') {
      auto slash = request_path.rfind('/');
      c.path = (slash == std::string::npos || slash == 0) ? "/" : request_path.substr(0, slash);
    } else {
      c.path = path_attr;
    }
    std::lock_guard lock(mu_);
    auto it = std::find_if(cookies_.begin(), cookies_.end(), [&](const StoredCookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    bool expired = c.expires && *c.expires <= now;
    if (it != cookies_.end()) {
      if (expired) {
        cookies_.erase(it);
        return;
      }
      c.created = it->created;
      *it = std::move(c);
    } else if (!expired) {
      c.created = ++seq_;
      cookies_.push_back(std::move(c));
    }
  }

  std::vector<std::pair<std::string, std::string>> matching(const UrlParts& url, const std::string& path) {
    auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    std::erase_if(cookies_, [&](const StoredCookie& c) { return c.expires && *c.expires <= now; });
    std::vector<const StoredCookie*> hits;
    for (const auto& c : cookies_) {
      bool domain_ok = c.host_only ? url.host == c.domain
                                   : (url.host == c.domain || url.host.ends_with("." + c.domain));
      if (!domain_ok) continue;
      if (c.secure && url.scheme != "https" && url.scheme != "wss") continue;
      bool path_ok = path == c.path ||
                     (path.starts_with(c.path) && (c.path.ends_with("/") || path[c.path.size()] == '/'));
      if (!path_ok) continue;
      hits.push_back(&c);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const StoredCookie* a, const StoredCookie* b) {
      if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
      return a->created < b->created;
    });
    std::vector<std::pair<std::string, std::string>> out;
    for (auto* c : hits) out.emplace_back(c->name, c->value);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<StoredCookie> cookies_;
  uint64_t seq_ = 0;
};

// ---- TLS roots ----

struct Roots {
  std::vector<crypto::Certificate> certs;
};

std::shared_ptr<Roots> parse_roots(const std::string& pem) {
  auto roots = std::make_shared<Roots>();
  roots->certs = crypto::parse_pem_certificates(pem);
  return roots;
}

// ---- Bodies ----

class PiecesBody : public BodySource {
 public:
  explicit PiecesBody(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {
    for (auto p : pieces_) size_ += p.size();
  }
  uint64_t size() const override { return size_; }
  Result<size_t> read(char* out, size_t n) override {
    size_t done = 0;
    while (done < n && index_ < pieces_.size()) {
      auto p = pieces_[index_];
      size_t take = std::min(n - done, p.size() - offset_);
      if (take) std::memcpy(out + done, p.data() + offset_, take);
      done += take;
      offset_ += take;
      if (offset_ == p.size()) {
        ++index_;
        offset_ = 0;
      }
    }
    return done;
  }
  Status rewind() override {
    index_ = 0;
    offset_ = 0;
    return {};
  }

 private:
  std::vector<std::string_view> pieces_;
  uint64_t size_ = 0;
  size_t index_ = 0, offset_ = 0;
};

// ---- One transfer ----

enum class Abort { kNone, kCancelled, kConnectTimeout, kTlsTimeout, kHeaderTimeout, kStalled, kCallback, kBodyLimit };

struct Transfer {
  const ClientRequest* req = nullptr;
  const ClientOptions* opts = nullptr;
  CookieJar* jar = nullptr;
  std::shared_ptr<Roots> roots;
  UrlParts url;
  std::string path;
  size_t body_limit = SIZE_MAX;

  ClientResponse resp;
  bool in_headers = false;
  bool head_done = false;
  Abort abort = Abort::kNone;
  Error callback_error;

  // Request body.
  BodySource* source = nullptr;
  size_t body_offset = 0;
  uint64_t body_size = 0;
  std::optional<SteadyClock::time_point> written_at;
  // Last time a body byte arrived (or the head, before the first).
  SteadyClock::time_point last_body{};
  // Connection set-up: when the transfer started, when the TLS handshake of
  // a new connection began, and whether a connection is ready for it.
  SteadyClock::time_point started{};
  std::optional<SteadyClock::time_point> tls_started;
  bool connected = false;

  // TLS verification seen during the handshake.
  long verify_result = 0;
  std::string leaf_der;
  std::optional<Error> guard_error;
};

int verify_cb(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl = crypto::connection_of(store);
  if (!ssl) return preverify_ok;
  auto* t = static_cast<Transfer*>(crypto::verify_data(crypto::context_of(ssl)));
  if (!t) return preverify_ok;
  crypto::capture_leaf_der(store, t->leaf_der);
  if (!preverify_ok && t->verify_result == 0) t->verify_result = crypto::store_error(store);
  // The transport checks the verify result itself after the handshake.
  return preverify_ok;
}

CURLcode ssl_ctx_cb(CURL*, void* sslctx, void* userp) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* t = static_cast<Transfer*>(userp);
  // Called as a new connection's handshake begins, its TCP set-up done.
  t->tls_started = SteadyClock::now();
  t->connected = false;
  crypto::verify_with(ctx, verify_cb, t);
  if (t->roots) crypto::trust_only(ctx, t->roots->certs);
  return CURLE_OK;
}

size_t header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->resp.headers = Headers();
    t->in_headers = true;
    return size * n;
  }
  if (line.empty()) {
    if (t->in_headers && t->resp.status >= 200) {
      t->in_headers = false;
      t->head_done = true;
      t->last_body = SteadyClock::now();
      if (t->jar)
        for (const auto& v : t->resp.headers.values("Set-Cookie")) t->jar->store(v, t->url, t->path);
      if (t->req->on_head) {
        auto st = t->req->on_head(t->resp);
        if (!st) {
          t->abort = Abort::kCallback;
          t->callback_error = st.error();
          return 0;
        }
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && t->in_headers)
    t->resp.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

size_t write_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view piece(data, size * n);
  if (t->req->on_body) {
    auto st = t->req->on_body(piece);
    // After the callback: time spent waiting for a slow consumer is no stall.
    t->last_body = SteadyClock::now();
    if (!st) {
      t->abort = Abort::kCallback;
      t->callback_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return piece.size();
  }
  t->last_body = SteadyClock::now();
  if (t->resp.body.size() + piece.size() > t->body_limit) {
    t->abort = Abort::kBodyLimit;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp.body.append(piece);
  return piece.size();
}

size_t read_cb(char* out, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t want = size * n;
  size_t got = 0;
  if (t->source) {
    auto r = t->source->read(out, want);
    if (!r) {
      t->abort = Abort::kCallback;
      t->callback_error = r.error();
      return CURL_READFUNC_ABORT;
    }
    got = *r;
  } else {
    const std::string& body = t->req->body;
    got = std::min(want, body.size() - t->body_offset);
    if (got) std::memcpy(out, body.data() + t->body_offset, got);
    t->body_offset += got;
  }
  if (got == 0) t->written_at = SteadyClock::now();
  return got;
}

int seek_cb(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  t->written_at.reset();
  if (t->source) return t->source->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  t->body_offset = 0;
  return CURL_SEEKFUNC_OK;
}

int prereq_cb(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->connected = true;
  t->written_at.reset();
  if (t->body_size == 0) t->written_at = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t opensocket_cb(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->opts->dial_guard) {
    char ip[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (addr->family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
    } else if (addr->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
      port = ntohs(sin6->sin6_port);
    }
    auto st = t->opts->dial_guard(ip, port);
    if (!st) {
      t->guard_error = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

Error transport_error(TransportFailure kind, int code, std::string text, const Transfer* t = nullptr) {
  auto d = std::make_shared<TransportErrorDetail>();
  d->kind = kind;
  d->curl_code = code;
  if (t) {
    d->x509_verify_result = t->verify_result;
    d->peer_leaf_der = t->leaf_der;
  }
  return Error(std::move(text)).with_detail(std::move(d));
}

// A request stopped by its context: the context's text and code.
Error cancelled_error(const Context& ctx) {
  Error why = ctx.err();
  return transport_error(TransportFailure::kCancelled, CURLE_ABORTED_BY_CALLBACK, why.text()).with_code(why.code());
}

TransportFailure classify(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::kDns;
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return TransportFailure::kRefused;
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH) return TransportFailure::kNoRoute;
      if (os_errno == ETIMEDOUT) return TransportFailure::kTimeout;
      return TransportFailure::kOther;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return TransportFailure::kTls;
    default: return TransportFailure::kOther;
  }
}

// Wakes the transfer loop when the request's context is done; the loop
// disarms it before the multi handle goes away.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void disarm() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace

std::shared_ptr<BodySource> pieces_body(std::vector<std::string_view> pieces) {
  return std::make_shared<PiecesBody>(std::move(pieces));
}

std::string proxy_for_url(const std::string& url) {
  UrlParts p = split_url(url);
  if (p.host.empty() || is_loopback_host(p.host)) return {};
  std::string proxy;
  if (p.scheme == "https" || p.scheme == "wss") proxy = env_either("HTTPS_PROXY", "https_proxy");
  else if (p.scheme == "http" || p.scheme == "ws") proxy = env_either("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  std::string port = p.port;
  if (port.empty()) port = (p.scheme == "https" || p.scheme == "wss") ? "443" : "80";
  if (no_proxy_matches(p.host, port)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

struct Client::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::shared_ptr<Roots> roots;
  std::unique_ptr<CookieJar> jar;

  // A request's pair of handles. Built once and kept between requests: a
  // small file's copy is a few short requests, where building them weighs.
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  std::mutex idle_mu;
  std::vector<Handles> idle;  // at most options.connection_cache, reset

  // Requests running per host, for options.idle_per_host.
  Mutex hosts_mu;
  std::map<std::string, size_t> running GUARDED_BY(hosts_mu);

  // Counts a request to host while it runs; whether its connection must
  // close at its end, as more of the host's requests run than may idle.
  class HostTurn {
   public:
    HostTurn(Impl& impl, std::string host) : impl_(impl), host_(std::move(host)) {
      if (impl_.options.idle_per_host == 0) return;
      MutexLock lock(impl_.hosts_mu);
      close_after_ = ++impl_.running[host_] > impl_.options.idle_per_host;
    }
    ~HostTurn() {
      if (impl_.options.idle_per_host == 0) return;
      MutexLock lock(impl_.hosts_mu);
      if (--impl_.running[host_] == 0) impl_.running.erase(host_);
    }
    HostTurn(const HostTurn&) = delete;
    HostTurn& operator=(const HostTurn&) = delete;
    bool close_after() const { return close_after_; }

   private:
    Impl& impl_;
    std::string host_;
    bool close_after_ = false;
  };

  // An idle pair, or a new one; easy is null when none can be built.
  Handles take() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handles h{curl_easy_init(), curl_multi_init()};
    if (!h.easy || !h.multi) {
      release(h);
      return {};
    }
    // libcurl keeps four idle connections per easy handle of a multi, and
    // each request has a multi of its own: without this, more requests at
    // once than that close connections that the next ones set up again.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(options.connection_cache, 1)));
    return h;
  }
  // Back for the next request, with nothing of this one's options left.
  void give(Handles h) {
    curl_easy_reset(h.easy);
    {
      std::lock_guard lock(idle_mu);
      if (idle.size() < options.connection_cache) {
        idle.push_back(h);
        return;
      }
    }
    release(h);
  }
  static void release(Handles h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Impl*>(userp)->locks[data].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* userp) {
    static_cast<Impl*>(userp)->locks[data].unlock();
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  // TLS sessions are not shared: this libcurl hands one OpenSSL session
  // object to handshakes on several threads at once, which OpenSSL changes
  // as it goes (a data race). Connections are kept, so few are made anew.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (!impl_->options.ca_certs_pem.empty()) impl_->roots = parse_roots(impl_->options.ca_certs_pem);
  if (impl_->options.cookie_jar) impl_->jar = std::make_unique<CookieJar>();
}

Client::~Client() {
  if (!impl_) return;
  // The easy handles hold the share: they go first.
  for (auto& h : impl_->idle) Impl::release(h);
  impl_->idle.clear();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

const ClientOptions& Client::options() const { return impl_->options; }

Result<ClientResponse> Client::send(const ClientRequest& request, size_t body_limit) {
  const ClientOptions& o = impl_->options;
  if (request.context.done()) {
    return fail(cancelled_error(request.context));
  }
  Transfer t;
  t.req = &request;
  t.opts = &o;
  t.jar = impl_->jar.get();
  t.roots = impl_->roots;
  t.url = split_url(request.url);
  t.path = t.url.path;
  t.body_limit = body_limit;
  t.source = request.source.get();
  if (t.source) {
    t.body_size = t.source->size();
    if (auto st = t.source->rewind(); !st) return fail(st.error());
  } else {
    t.body_size = request.body.size();
  }

  auto handles = impl_->take();
  if (!handles.easy)
    return fail(transport_error(TransportFailure::kOther, CURLE_FAILED_INIT, "curl: cannot create a handle"));
  CURL* easy = handles.easy;
  CURLM* multi = handles.multi;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as the caller built it; dot segments are not collapsed.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // With a TLS limit of its own, the connect phases are timed below and
  // libcurl's connect limit, which covers both, only backs them up.
  const bool tls_apart = o.tls_handshake_timeout.count() > 0;
  if (o.connect_timeout.count() > 0) {
    auto limit = o.connect_timeout + (tls_apart ? o.tls_handshake_timeout : std::chrono::milliseconds(0));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  }
  std::string port = t.url.port;
  if (port.empty()) port = t.url.scheme == "https" ? "443" : "80";
  Impl::HostTurn turn(*impl_, t.url.scheme + "://" + t.url.host + ":" + port);
  if (turn.close_after()) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  auto whole = request.timeout.value_or(o.timeout);
  if (whole.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
  if (o.http2) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  else curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  std::string proxy = !o.proxy.empty() ? o.proxy : (o.proxy_from_environment ? proxy_for_url(request.url) : "");
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());

  if (!impl_->roots) {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(easy, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(easy, CURLOPT_CAPATH, d);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_cb);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &opensocket_cb);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &prereq_cb);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  const std::string& method = request.method;
  bool sends_body = t.source != nullptr || !request.body.empty() || method == "POST" || method == "PUT" ||
                    method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_cb);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_cb);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : request.headers.items())
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // Nothing beyond what the caller set: no Expect, no default Accept or form type.
  headers = curl_slist_append(headers, "Expect:");
  if (!request.headers.has("Accept")) headers = curl_slist_append(headers, "Accept:");
  if (sends_body && !request.headers.has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  {
    std::vector<std::pair<std::string, std::string>> cookies;
    if (t.jar) {
      for (auto& c : t.jar->matching(t.url, t.path)) {
        bool overridden = std::any_of(request.cookies.begin(), request.cookies.end(),
                                      [&](const auto& own) { return own.first == c.first; });
        if (!overridden) cookies.push_back(std::move(c));
      }
    }
    cookies.insert(cookies.end(), request.cookies.begin(), request.cookies.end());
    if (!cookies.empty()) {
      std::string line = "Cookie: ";
      for (size_t i = 0; i < cookies.size(); ++i) {
        if (i) line += "; ";
        line += cookies[i].first + "=" + cookies[i].second;
      }
      headers = curl_slist_append(headers, line.c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  uint64_t hook = request.context.on_done([waker] { waker->wake(); });
  t.started = SteadyClock::now();

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (t.abort != Abort::kNone) break;  // a callback failed; curl reports it next round anyway
    if (request.context.done()) {
      t.abort = Abort::kCancelled;
      break;
    }
    int wait_ms = 1000;
    auto wait_until = [&](SteadyClock::time_point deadline, SteadyClock::time_point now) {
      wait_ms = std::min<int>(wait_ms, static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
    };
    if (tls_apart && !t.connected && (t.tls_started || o.connect_timeout.count() > 0)) {
      auto deadline = t.tls_started ? *t.tls_started + o.tls_handshake_timeout : t.started + o.connect_timeout;
      auto now = SteadyClock::now();
      if (now >= deadline) {
        t.abort = t.tls_started ? Abort::kTlsTimeout : Abort::kConnectTimeout;
        break;
      }
      wait_until(deadline, now);
    }
    if (o.response_header_timeout.count() > 0 && !t.head_done && t.written_at) {
      auto deadline = *t.written_at + o.response_header_timeout;
      auto now = SteadyClock::now();
      if (now >= deadline) {
        t.abort = Abort::kHeaderTimeout;
        break;
      }
      wait_until(deadline, now);
    } else if (o.response_header_timeout.count() > 0 && !t.head_done) {
      wait_ms = std::min(wait_ms, 50);  // the request is still being written
    }
    if (o.stall_timeout.count() > 0 && t.head_done) {
      auto deadline = t.last_body + o.stall_timeout;
      auto now = SteadyClock::now();
      if (now >= deadline) {
        t.abort = Abort::kStalled;
        break;
      }
      wait_until(deadline, now);
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }

  waker->disarm();
  request.context.remove_callback(hook);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  long verify = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  if (t.verify_result == 0) t.verify_result = verify;
  curl_multi_remove_handle(multi, easy);
  impl_->give(handles);
  curl_slist_free_all(headers);

  switch (t.abort) {
    case Abort::kCancelled:
      return fail(cancelled_error(request.context));
    case Abort::kConnectTimeout:
      return fail(transport_error(TransportFailure::kTimeout, CURLE_OPERATION_TIMEDOUT,
                                  fmt::format("Connection timed out after {} milliseconds",
                                              o.connect_timeout.count())));
    case Abort::kTlsTimeout:
      return fail(transport_error(TransportFailure::kTimeout, CURLE_OPERATION_TIMEDOUT, "TLS handshake timeout"));
    case Abort::kHeaderTimeout:
      return fail(transport_error(TransportFailure::kTimeout, CURLE_OPERATION_TIMEDOUT,
                                  "timeout awaiting response headers"));
    case Abort::kStalled:
      return fail(transport_error(TransportFailure::kTimeout, CURLE_OPERATION_TIMEDOUT,
                                  "no body data for " + duration_text(o.stall_timeout.count())));
    case Abort::kCallback: return fail(t.callback_error);
    case Abort::kBodyLimit: return fail(std::string(kResponseBodyTooLarge));
    case Abort::kNone: break;
  }
  if (result != CURLE_OK) {
    if (t.guard_error) {
      return fail(transport_error(TransportFailure::kBlocked, result, t.guard_error->text()));
    }
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    auto kind = classify(result, os_errno);
    if (result == CURLE_OPERATION_TIMEDOUT && !t.head_done && whole.count() > 0)
      text = fmt::format("timeout after {} awaiting response headers: {}", duration_text(whole.count()), text);
    return fail(transport_error(kind, result, std::move(text), &t));
  }
  return std::move(t.resp);
}

}  // namespace base::http
