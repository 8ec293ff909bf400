/*
 * Builds the HTTP clients for cloud providers, adds the bearer token to requests and turns a reply
 * body into a stream that its reader pulls. OpenStream starts a transfer thread whose callbacks
 * store the head and append body pieces to a queue, and Read takes them off again. Both sides
 * share that state under mu_ and wake each other through cv_, so a slow reader holds the transfer
 * back. Close marks the stream closed, cancels the request and joins the thread, and that join
 * keeps the thread's raw pointer to the stream valid.
 */
#include "users/cloud/transport.h"

#include <algorithm>
#include <cstring>

namespace users::cloud {

base::http::ClientOptions providerClientOptions(const TransportSettings& settings) {
  base::http::ClientOptions o;
  o.connect_timeout = settings.dialTimeout;
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.connection_cache = 100;
  o.idle_per_host = 8;
  o.response_header_timeout = settings.responseHeaderTimeout;
  o.stall_timeout = settings.stallTimeout;
  o.ca_certs_pem = settings.caCertsPEM;
  o.proxy_from_environment = true;
  o.http2 = true;
  return o;
}

std::shared_ptr<base::http::Client> newProviderHTTPClient(const TransportSettings& settings) {
  return std::make_shared<base::http::Client>(providerClientOptions(settings));
}

// authorization_ is built from the member token_, as the parameter has been moved from by then;
// token_ must therefore stay declared before it.
OAuthHTTPClient::OAuthHTTPClient(std::shared_ptr<base::http::Client> http, std::string accessToken)
    : http_(std::move(http)), token_(std::move(accessToken)), authorization_("Bearer " + token_) {}

std::string OAuthHTTPClient::Redact(std::string text) const {
  constexpr std::string_view kRedacted = "[redacted]";
  // An empty token would match at each position and the loop would never end. Searching on from
  // behind the replacement also keeps a token that occurs inside "[redacted]" from matching again.
  if (!token_.empty())
    for (size_t at = text.find(token_); at != std::string::npos; at = text.find(token_, at + kRedacted.size()))
      text.replace(at, token_.size(), kRedacted);
  return HTTPClient::Redact(std::move(text));
}

base::http::ClientRequest OAuthHTTPClient::Authorize(base::http::ClientRequest request) const {
  request.headers.set("Authorization", authorization_);
  return request;
}

base::Result<base::http::ClientResponse> OAuthHTTPClient::Send(const base::http::ClientRequest& request) {
  return http_->send(Authorize(request), kAPIReplyLimit);
}

// At least 1, because with a limit of 0 the wait in on_body could not be satisfied until the
// stream closed.
PullStream::PullStream(size_t bufferLimit, base::Context transferContext)
    : limit_(std::max<size_t>(bufferLimit, 1)), ctx_(std::move(transferContext)) {}

PullStream::~PullStream() { (void)Close(); }

base::Result<StreamHead> OpenStream(std::shared_ptr<base::http::Client> http, base::http::ClientRequest request,
                                    size_t bufferLimit) {
  auto ctx = base::Context::with_cancel(request.context);
  std::unique_ptr<PullStream> s(new PullStream(bufferLimit, ctx));
  PullStream* self = s.get();
  request.context = ctx;
  request.on_head = [self](const base::http::ClientResponse& head) -> base::Status {
    base::MutexLock lock(self->mu_);
    self->head_ = true;
    self->status_ = head.status;
    self->headers_ = head.headers;
    self->cv_.notify_all();
    return {};
  };
  request.on_body = [self](std::string_view piece) -> base::Status {
    base::MutexLock lock(self->mu_);
    // The test comes before the piece is added, so the buffer can pass the limit by one piece:
    // with a limit of 100 and 90 held, a piece of 50 still goes in and the next one waits.
    self->cv_.wait(lock, [&]() REQUIRES(self->mu_) { return self->closed_ || self->buffered_ < self->limit_; });
    if (self->closed_) return base::fail("stream closed by its reader");
    self->pieces_.emplace_back(piece);
    self->buffered_ += piece.size();
    self->cv_.notify_all();
    return {};
  };
  self->transfer_ = std::thread([self, http = std::move(http), request = std::move(request)] {
    auto r = http->send(request);
    base::MutexLock lock(self->mu_);
    self->done_ = true;
    if (!r) {
      self->failed_ = true;
      self->failure_ = std::move(r.error());
    }
    self->cv_.notify_all();
  });

  base::MutexLock lock(self->mu_);
  self->cv_.wait(lock, [&]() REQUIRES(self->mu_) { return self->head_ || self->done_; });
  if (!self->head_) {
    base::Error e = self->failed_ ? self->failure_ : base::Error("no reply");
    // Close takes mu_ and joins a thread that needs mu_ to finish, so holding the lock here would
    // deadlock.
    lock.unlock();
    (void)s->Close();
    return base::fail(std::move(e));
  }
  StreamHead head;
  head.status = self->status_;
  head.headers = self->headers_;
  lock.unlock();
  head.stream = std::move(s);
  return head;
}

base::Result<size_t> PullStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  base::MutexLock lock(mu_);
  // Pieces already received are handed out before a failure or the end is reported; a result of 0
  // for a non-empty buffer means the end of the body.
  cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || !pieces_.empty() || done_; });
  if (closed_) return base::fail("read of a closed stream");
  if (pieces_.empty()) {
    if (failed_) return base::fail(failure_);
    return size_t{0};
  }
  size_t n = 0;
  while (n < buf.size() && !pieces_.empty()) {
    const std::string& front = pieces_.front();
    size_t take = std::min(buf.size() - n, front.size() - offset_);
    std::memcpy(buf.data() + n, front.data() + offset_, take);
    n += take;
    offset_ += take;
    if (offset_ == front.size()) {
      // front refers into the queue, so its size has to be used before the pop. buffered_ falls by
      // whole pieces: reading 6 bytes of "abcde" and "fgh" takes it from 8 to 3 and leaves offset_
      // at 1.
      buffered_ -= front.size();
      pieces_.pop_front();
      offset_ = 0;
    }
  }
  cv_.notify_all();
  return n;
}

std::string PullStream::Drain(size_t limit) {
  std::string out;
  uint8_t buf[16384];
  while (out.size() < limit) {
    auto n = Read(std::span<uint8_t>(buf, std::min(sizeof buf, limit - out.size())));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)Close();
  return out;
}

base::Status PullStream::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Cancelled after closed_ is set, so a woken callback or reader already sees the stream as
  // closed. The join runs outside the lock, and a second caller waits in call_once until it is
  // done.
  ctx_.cancel();
  std::call_once(joined_, [this] {
    if (transfer_.joinable()) transfer_.join();
  });
  return {};
}

}  // namespace users::cloud
