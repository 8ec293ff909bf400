// What the cloud clients speak HTTP over: one provider transport (dial,
// TLS handshake, header and stall time-outs, 100 idle connections of which
// 8 per host, proxies from the environment, HTTP/2), a
// client that adds the account's bearer token, and content streams that
// the reader pulls through a bounded buffer.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "onedrive/client.h"
#include "users/accounts.h"

namespace users::cloud {

struct TransportSettings {
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds responseHeaderTimeout{60000};
  // A body that moves no byte for this long fails.
  std::chrono::milliseconds stallTimeout{60000};
  std::string caCertsPEM;  // trusted roots in place of the system's when not empty
  // Bytes a content stream holds before the transfer waits for its reader.
  size_t streamBuffer = size_t{1} << 20;
};

base::http::ClientOptions providerClientOptions(const TransportSettings& settings);
// An HTTP client over a new provider transport, with no overall time-out.
std::shared_ptr<base::http::Client> newProviderHTTPClient(const TransportSettings& settings);

// Reply bodies of API calls (not content) are read up to this size.
inline constexpr size_t kAPIReplyLimit = size_t{64} << 20;

// Every request gets "Authorization: Bearer <token>". The token is fixed
// for the client's life: it is never renewed.
class OAuthHTTPClient final : public onedrive::HTTPClient {
 public:
  OAuthHTTPClient(std::shared_ptr<base::http::Client> http, std::string accessToken);
  base::Result<base::http::ClientResponse> Send(const base::http::ClientRequest& request) override;
  // The account's token too, wherever it stands.
  std::string Redact(std::string text) const override;
  base::http::ClientRequest Authorize(base::http::ClientRequest request) const;
  const std::shared_ptr<base::http::Client>& base() const { return http_; }

 private:
  std::shared_ptr<base::http::Client> http_;
  std::string token_;
  std::string authorization_;
};

class PullStream;

// A content request whose reply head has arrived; the body is read from
// stream.
struct StreamHead {
  int status = 0;
  base::http::Headers headers;
  std::unique_ptr<PullStream> stream;
};

// Starts the request on a transfer thread of the stream's own and waits
// for the reply head. A failure before the head is the request's error.
base::Result<StreamHead> OpenStream(std::shared_ptr<base::http::Client> http, base::http::ClientRequest request,
                                    size_t bufferLimit);

// The reply body, pulled by the reader. Closing early aborts the transfer.
// One reader at a time; Close may come from any thread. The transfer runs on
// a thread of the stream's own, started by OpenStream and joined by the
// first Close (the destructor closes).
class PullStream final : public ReadStream {
 public:
  ~PullStream() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Close() override;
  // Up to limit bytes of what is left (error replies), then closes.
  std::string Drain(size_t limit);

 private:
  friend base::Result<StreamHead> OpenStream(std::shared_ptr<base::http::Client>, base::http::ClientRequest, size_t);
  PullStream(size_t bufferLimit, base::Context transferContext);

  const size_t limit_;
  const base::Context ctx_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::string> pieces_ GUARDED_BY(mu_);
  size_t buffered_ GUARDED_BY(mu_) = 0;
  size_t offset_ GUARDED_BY(mu_) = 0;    // read position in pieces_.front()
  bool head_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error failure_ GUARDED_BY(mu_);  // set when done_ with an error
  bool failed_ GUARDED_BY(mu_) = false;
  int status_ GUARDED_BY(mu_) = 0;
  base::http::Headers headers_ GUARDED_BY(mu_);
  std::thread transfer_;
  std::once_flag joined_;
};

}  // namespace users::cloud
