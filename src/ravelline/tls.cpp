// Asio's ssl::stream under one io thread per connection: every operation on
// the SSL object runs on that thread, with at most one read and one write
// outstanding. Readers wait for data; writers wait for room in the write
// queue, or for their message to have gone out.
//
// Writes bypass the stream after the handshake: Asio seals and sends one
// record at a time, so the io thread seals everything queued into records
// itself (through a BIO that appends to a vector) and sends them with one
// socket write.
#include "ravelline/tls.h"

#include <unistd.h>

#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>

#include "base/crypto_tls.h"
#include "base/mutex.h"

namespace ravelline {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kClosedText = "use of closed network connection";

std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string error_text(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return kClosedText;
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string reason = ec.message();
    return reason.empty() ? base::crypto::error_code_text(static_cast<unsigned long>(ec.value())) : reason;
  }
  return ec.message();
}

base::Error conn_error(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return base::eof_error();
  return base::Error(error_text(ec));
}

// One TLS connection. Its io thread starts once the handshake is done and
// the destructor joins it; a Close on that thread itself does not wait.
class TlsConn final : public Conn {
 public:
  explicit TlsConn(base::crypto::SslCtxPtr ctx) : ctx_(ctx.release()), stream_(ioc_, ctx_) {}

  ~TlsConn() override {
    (void)Close();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context& ioc() { return ioc_; }
  ssl::stream<tcp::socket>& stream() { return stream_; }

  // Runs the io thread for the connection's life (after the handshake).
  // From here on the SSL object writes its records into sealed_; reads
  // still come through the stream.
  base::Status start() {
    TRY_ASSIGN(bio_method_, base::crypto::redirect_records(stream_.native_handle(), sealed_));
    ioc_.restart();
    work_.emplace(ioc_.get_executor());
    asio::post(ioc_, [this] { read_next(); });
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  // The io thread reads ahead into chunks while the caller parses, with
  // one read outstanding and at most kReadAhead bytes waiting. The reader
  // takes every waiting chunk at once and parses them without the lock.
  base::Result<size_t> Read(std::span<uint8_t> p, Deadline deadline) override {
    if (p.empty()) return size_t{0};
    if (local_.empty()) {
      base::MutexLock lock(rmu_);
      for (auto& spent : spent_) spare_.push_back(std::move(spent));
      spent_.clear();
      auto arrived = [&]() REQUIRES(rmu_) { return !chunks_.empty() || read_error_; };
      if (!deadline)
        rcv_.wait(lock, arrived);
      else if (!rcv_.wait_until(lock, *deadline, arrived))
        return base::fail("i/o timeout", std::string(kTimeoutCode));
      if (chunks_.empty()) return base::fail(conn_error(*read_error_));
      local_.swap(chunks_);
      waiting_ = 0;
      if (read_paused_) {
        read_paused_ = false;
        asio::post(ioc_, [this] { read_next(); });
      }
    }
    size_t copied = 0;
    while (copied < p.size() && !local_.empty()) {
      auto& front = local_.front();
      size_t n = std::min(p.size() - copied, front.size() - front_offset_);
      std::memcpy(p.data() + copied, front.bytes.get() + front_offset_, n);
      copied += n;
      front_offset_ += n;
      if (front_offset_ == front.size()) {
        spent_.push_back(std::move(front));
        local_.pop_front();
        front_offset_ = 0;
      }
    }
    return copied;
  }

  base::Status Write(std::span<const uint8_t> message, std::optional<std::chrono::milliseconds> limit) override {
    return enqueue(message, {}, true, limit);
  }

  base::Status Send(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    return enqueue(head, body, false, std::nullopt);
  }

  size_t queued() const override {
    base::MutexLock lock(mu_);
    return pending_.size();
  }

  base::Status Close() override {
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::fail(kClosedText);
      closed_ = true;
    }
    wcv_.notify_all();
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(ioc_, [&] {
      error_code ignored;
      stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.lowest_layer().close(ignored);
      done.set_value();
    });
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      fut.wait();
    } else {
      // No io thread yet (a failed handshake): close here.
      ioc_.restart();
      ioc_.poll();
    }
    return {};
  }

  std::string LocalAddr() const override {
    error_code ec;
    auto e = stream_.lowest_layer().local_endpoint(ec);
    return ec ? std::string() : endpoint_text(e);
  }
  std::string RemoteAddr() const override {
    error_code ec;
    auto e = stream_.lowest_layer().remote_endpoint(ec);
    return ec ? std::string() : endpoint_text(e);
  }

 private:
  // Appends the message to the queue; with wait_sent, waits until it went
  // out, else only for room in the queue.
  base::Status enqueue(std::span<const uint8_t> head, std::span<const uint8_t> body, bool wait_sent,
                       std::optional<std::chrono::milliseconds> limit) {
    base::MutexLock lock(mu_);
    // Only data waits for room: the small control messages must not wait
    // behind a peer that stopped reading.
    if (!wait_sent) wcv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || write_error_ || pending_.size() < kTlsWriteAhead; });
    if (closed_) return base::fail(kClosedText);
    if (write_error_) return base::fail(*write_error_);
    pending_.insert(pending_.end(), head.begin(), head.end());
    pending_.insert(pending_.end(), body.begin(), body.end());
    queued_ += head.size() + body.size();
    const uint64_t mine = queued_;
    if (!writing_) {
      writing_ = true;
      asio::post(ioc_, [this] { write_next(); });
    }
    if (!wait_sent) return {};
    auto settled = [&]() REQUIRES(mu_) { return sent_ >= mine || write_error_ || closed_; };
    if (limit) {
      if (!wcv_.wait_for(lock, *limit, settled)) return base::fail("i/o timeout");
    } else {
      wcv_.wait(lock, settled);
    }
    if (sent_ >= mine) return {};
    if (write_error_) return base::fail(*write_error_);
    return base::fail(kClosedText);
  }

  // On the io thread: the next read, unless enough is waiting already.
  void read_next() {
    {
      base::MutexLock lock(rmu_);
      if (!spare_.empty()) {
        reading_ = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!reading_.bytes) reading_.bytes = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
    stream_.async_read_some(asio::buffer(reading_.bytes.get(), kChunk), [this](const error_code& ec, size_t n) {
      bool more = false;
      {
        base::MutexLock lock(rmu_);
        if (n > 0) {
          reading_.n = n;
          chunks_.push_back(std::move(reading_));
          reading_ = {};
          waiting_ += n;
        }
        if (ec && n == 0) read_error_ = ec;
        rcv_.notify_all();
        if (!read_error_) {
          more = waiting_ < kReadAhead;
          read_paused_ = !more;
        }
      }
      if (!sealed_.empty()) kick_writer();  // a reply that reading produced (a key update)
      // Straight on, not through the queue: one handler less per record.
      if (more) read_next();
    });
  }

  // On the io thread, from a read's completion.
  void kick_writer() {
    base::MutexLock lock(mu_);
    if (writing_ || closed_) return;
    writing_ = true;
    asio::post(ioc_, [this] { write_next(); });
  }

  // On the io thread: seals everything queued into records and sends them
  // with one write, while writers fill the queue again.
  void write_next() {
    uint64_t batch_end = 0;
    {
      base::MutexLock lock(mu_);
      if (closed_ || write_error_ || (pending_.empty() && sealed_.empty())) {
        writing_ = false;
        return;
      }
      plain_.swap(pending_);
      batch_end = queued_;
    }
    wcv_.notify_all();  // room for waiting writers
    base::Status sealed = seal(plain_);
    plain_.clear();
    if (!sealed) return finish_write(std::move(sealed), batch_end);
    sending_.swap(sealed_);
    asio::async_write(stream_.next_layer(), asio::buffer(sending_), [this, batch_end](const error_code& e, size_t) {
      sending_.clear();
      finish_write(e ? base::Status(base::fail(conn_error(e))) : base::Status(), batch_end);
    });
  }

  void finish_write(base::Status written, uint64_t batch_end) {
    {
      base::MutexLock lock(mu_);
      if (!written)
        write_error_ = std::move(written.error());
      else
        sent_ = batch_end;
    }
    wcv_.notify_all();
    write_next();
  }

  // Turns plain bytes into records, appended to sealed_.
  base::Status seal(std::span<const uint8_t> plain) {
    auto sealed = base::crypto::seal_records(stream_.native_handle(), plain);
    // The session already ended: the write fails as one into a closed pipe.
    if (!sealed && sealed.error().own_code() == base::crypto::kNoSealCode)
      return base::fail(conn_error(asio::error::broken_pipe));
    return sealed;
  }

  base::crypto::BioMethodPtr bio_method_;  // outlives stream_'s SSL object, which holds a BIO of it
  asio::io_context ioc_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // Read side.
  static constexpr size_t kChunk = 65536;
  static constexpr size_t kReadAhead = 1 << 20;
  base::Mutex rmu_;
  base::CondVar rcv_;
  // Read buffers hold kChunk bytes and are reused without being cleared.
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    size_t n = 0;  // bytes read into it
    size_t size() const { return n; }
  };
  std::deque<Chunk> chunks_ GUARDED_BY(rmu_);  // read, not yet taken
  std::vector<Chunk> spare_ GUARDED_BY(rmu_);  // spent buffers to reuse
  Chunk reading_;              // io thread: the buffer of the outstanding read
  std::deque<Chunk> local_;    // reader only: taken chunks
  std::vector<Chunk> spent_;   // reader only: read out, to hand back
  size_t front_offset_ = 0;                  // reader only
  size_t waiting_ GUARDED_BY(rmu_) = 0;      // bytes in chunks_
  bool read_paused_ GUARDED_BY(rmu_) = false;
  std::optional<error_code> read_error_ GUARDED_BY(rmu_);

  // Write side. Writers append whole messages to pending_; the io thread
  // swaps it out as one batch, so buffers are reused rather than made per
  // message. sent_ counts queued bytes whose records went to the socket.
  mutable base::Mutex mu_;
  base::CondVar wcv_;
  std::vector<uint8_t> pending_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;    // bytes ever queued
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;   // write_next is scheduled or running
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<base::Error> write_error_ GUARDED_BY(mu_);
  std::vector<uint8_t> plain_;             // io thread only: the batch being sealed
  std::vector<uint8_t> sealed_;            // io thread only: records the SSL object wrote
  std::vector<uint8_t> sending_;           // io thread only: records on their way out
};

// Runs ioc until op completes or the deadline passes; false on time-out
// (the socket is then closed, which ends op).
template <class Start>
bool run_bounded(asio::io_context& ioc, tcp::socket& socket, std::optional<std::chrono::steady_clock::time_point> deadline,
                 Start start) {
  bool finished = false, timed_out = false;
  asio::steady_timer timer(ioc);
  ioc.restart();
  start([&] {
    finished = true;
    timer.cancel();
  });
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([&](const error_code& ec) {
      if (ec || finished) return;
      timed_out = true;
      error_code ignored;
      socket.close(ignored);
    });
  }
  ioc.run();
  return !timed_out;
}

bool is_ip_literal(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::string server_name_of(const std::string& address) {
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

base::Result<std::unique_ptr<Conn>> tls_dial(base::crypto::SslCtxPtr ctx, const std::string& address, const ClientConfig& config) {
  auto conn = std::make_unique<TlsConn>(std::move(ctx));
  auto& ioc = conn->ioc();
  auto& socket = conn->stream().next_layer();
  const bool delayed = config.DialDelay.count() > 0;
  auto fail_with = [&](std::string context, std::string cause) {
    return base::fail(base::Error::wrap(context, base::Error(std::move(cause))));
  };
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (config.DialTimeout.count() > 0)
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.DialTimeout);

  std::string host = server_name_of(address);
  std::string port = address.size() > host.size() ? address.substr(host.size() + 1) : "";
  std::string bare = host.size() >= 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  const char* tcp_context = delayed ? "failed to establish TCP connection" : "failed to establish TLS connection";

  error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(bare, port, ec);
  if (ec) return fail_with(tcp_context, fmt::format("dial tcp {}: {}", address, ec.message()));
  error_code connect_ec;
  bool in_time = run_bounded(ioc, socket, deadline, [&](auto finish) {
    asio::async_connect(socket, endpoints, [&, finish](const error_code& e, const tcp::endpoint&) {
      connect_ec = e;
      finish();
    });
  });
  if (!in_time) return fail_with(tcp_context, fmt::format("dial tcp {}: i/o timeout", address));
  if (connect_ec) return fail_with(tcp_context, fmt::format("dial tcp {}: connect: {}", address, connect_ec.message()));
  socket.set_option(tcp::no_delay(true), ec);

  if (delayed) std::this_thread::sleep_for(config.DialDelay);
  const char* tls_context = delayed ? "TLS handshake failed" : "failed to establish TLS connection";
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    (void)conn->Close();
    return fail_with(tls_context, delayed ? "timeout exceeded" : "i/o timeout");
  }
  if (!is_ip_literal(host)) base::crypto::send_server_name(conn->stream().native_handle(), bare);
  error_code hs_ec;
  in_time = run_bounded(ioc, socket, deadline, [&](auto finish) {
    conn->stream().async_handshake(ssl::stream_base::client, [&, finish](const error_code& e) {
      hs_ec = e;
      finish();
    });
  });
  if (!in_time || hs_ec) {
    std::string cause = !in_time ? (delayed ? "timeout exceeded" : "i/o timeout") : error_text(hs_ec);
    (void)conn->Close();
    return fail_with(tls_context, cause);
  }
  if (auto st = conn->start(); !st) {
    (void)conn->Close();
    return fail_with(tls_context, st.error().text());
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

base::Result<std::unique_ptr<Conn>> tls_accept(base::crypto::SslCtxPtr ctx, int fd) {
  auto conn = std::make_unique<TlsConn>(std::move(ctx));
  int own = ::dup(fd);
  if (own < 0) return base::fail(base::Error::wrap("TLS handshake failed", base::Error("dup failed")));
  error_code ec;
  conn->stream().next_layer().assign(tcp::v4(), own, ec);
  if (ec) {
    ::close(own);
    return base::fail(base::Error::wrap("TLS handshake failed", base::Error(ec.message())));
  }
  conn->stream().handshake(ssl::stream_base::server, ec);
  if (ec) {
    (void)conn->Close();
    return base::fail(base::Error::wrap("TLS handshake failed", base::Error(error_text(ec))));
  }
  if (auto st = conn->start(); !st) {
    (void)conn->Close();
    return base::fail(base::Error::wrap("TLS handshake failed", std::move(st.error())));
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace ravelline
