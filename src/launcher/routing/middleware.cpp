// The layers around the router: cross-origin answers for the window's own
// origins, the host check, the in-process mark and the request logs.
#include "launcher/routing/middleware.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/websocket.h"
#include "platform/window/origins.h"

namespace launcher::routing {

base::http::Handler webviewCORS(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string origin = r.headers.get("Origin");
    const auto& origins = platform::window::kWebviewOrigins;
    // The allowed origin is echoed back exactly as sent, and only on a full match with a listed
    // one.
    if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end()) {
      w.headers().set("Access-Control-Allow-Origin", origin);
      // Added rather than set, to keep other Vary values. It tells caches that the answer depends
      // on the origin.
      w.headers().add("Vary", "Origin");
      if (r.method == "OPTIONS") {
        w.headers().set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
        w.headers().set("Access-Control-Allow-Headers", "Content-Type, Secret");
        // The preflight ends here; next never sees it.
        w.write_header(204);
        return;
      }
    }
    next(w, r);
  };
}

bool isInProcess(const base::http::Request& r) {
  auto v = r.context.value(kInProcessKey);
  // The pointer form of any_cast gives null for an empty value or another type, so an unmarked
  // request counts as not in-process.
  if (auto* b = std::any_cast<bool>(&v)) return *b;
  return false;
}

base::http::Handler inProcess(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    // The mark must be stored as a plain bool, the type isInProcess looks for. It is set on the
    // request itself, so the layers inside see it.
    r.context = base::Context::with_value(r.context, kInProcessKey, true);
    next(w, r);
  };
}

base::http::Handler localHostOnly(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    std::string host = r.headers.get("Host");
    if (auto hp = base::http::split_host_port(host)) host = hp->first;
    // The name itself is compared and not resolved, so another name that points to this machine is
    // answered with 421, as is a missing Host.
    if (host == "127.0.0.1" || base::iequals(host, "localhost")) {
      next(w, r);
      return;
    }
    base::http::plain_error(w, "Morvane Zorurud answers only to 127.0.0.1 and localhost", 421);
  };
}

std::string redactedURI(const base::http::Request& r) {
  auto params = base::http::parse_query(r.raw_query);
  // A storage sign-in's return carries its authorization code.
  bool code = params.has("code") && r.raw_path.starts_with("/proxy/oauth/");
  // Without a secret or code the target is logged as it came. Otherwise the query is rebuilt from
  // its parsed parameters, so its spelling may differ from the request's.
  if (!params.has("secret") && !code) return r.target;
  if (params.has("secret")) params.set("secret", "[redacted]");
  if (code) params.set("code", "[redacted]");
  return r.raw_path + "?" + params.encode();
}

base::http::Handler loggingMiddleware(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    // Logged before next runs, so a request that hangs or fails still leaves a line.
    base::log::printf("Method: {} URI: {}", r.method, redactedURI(r));
    next(w, r);
  };
}

namespace {

// Passes the reply on and keeps a digest of it.
class AnswerDigest : public base::http::ResponseWriter {
 public:
  struct Answer {
    int status = 0;
    uint64_t length = 0;
    uint64_t hash = 0;
    bool operator==(const Answer&) const = default;
  };

  // Holds only a reference, so it must not outlive the writer it wraps.
  explicit AnswerDigest(base::http::ResponseWriter& w) : w_(w) {}
  base::http::Headers& headers() override { return w_.headers(); }
  void write_header(int status) override { w_.write_header(status); }
  base::Status write(std::string_view data) override {
    // FNV-1a: a changed answer that hashes alike only goes unlogged.
    for (unsigned char c : data) hash_ = (hash_ ^ c) * 1099511628211ull;
    // The hash and length run on across writes, so "ab" sent whole or as "a" and "b" gives the
    // same digest. Both count the data even if the write below fails.
    length_ += data.size();
    return w_.write(data);
  }
  base::Status flush() override { return w_.flush(); }
  bool header_written() const override { return w_.header_written(); }
  int status() const override { return w_.status(); }
  // What is sent over an upgraded socket bypasses the digest.
  base::Result<std::unique_ptr<base::http::WebSocket>> upgrade_websocket(const base::http::Request& r) override {
    return w_.upgrade_websocket(r);
  }
  // Complete only after the handler has returned, as later writes would still change it.
  Answer answer() const { return {w_.status(), length_, hash_}; }

 private:
  base::http::ResponseWriter& w_;
  uint64_t length_ = 0;
  uint64_t hash_ = 14695981039346656037ull;
};

}  // namespace

// Logs a polled request only when its answer differs from the previous one: answers A, A, B, A log
// the first, third and fourth. The remembered answer sits behind a shared pointer, so copies of
// the handler and concurrent requests use the same one, whatever their URI.
base::http::Handler pollLoggingMiddleware(base::http::Handler next) {
  struct Last {
    base::Mutex mu;
    std::optional<AnswerDigest::Answer> answer GUARDED_BY(mu);
  };
  return [next = std::move(next), last = std::make_shared<Last>()](base::http::ResponseWriter& w,
                                                                   base::http::Request& r) {
    AnswerDigest digest(w);
    next(digest, r);
    {
      // Taken only after next has finished, so slow handlers do not hold each other up.
      base::MutexLock lock(last->mu);
      // The optional starts empty and equals no answer, so the first request is logged.
      if (last->answer == digest.answer()) return;
      last->answer = digest.answer();
    }
    base::log::printf("Method: {} URI: {}", r.method, redactedURI(r));
  };
}

base::http::Handler routeLogger(std::string name, base::http::Handler next) {
  return [name = std::move(name), next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    // Goes to standard output under the route's name, with the same redaction as the log lines.
    base::log::print_stdout(fmt::format("[{}] {}\t{}\n", name, r.method, redactedURI(r)));
    next(w, r);
  };
}

}  // namespace launcher::routing
