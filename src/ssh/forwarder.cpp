#include "ssh/forwarder.h"

#include <utility>
#include <vector>

#include "base/http.h"
#include "base/log.h"
#include "ravelline/socket.h"

namespace ssh {
namespace {

class LoopbackConn final : public Stream {
 public:
  explicit LoopbackConn(int fd) : conn_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> p) override {
    auto n = conn_.Read(p);
    if (!n && base::is_eof(n.error())) return size_t{0};
    return n;
  }
  base::Status Write(std::span<const uint8_t> p) override { return conn_.WriteAll(p); }
  base::Status Close() override { return conn_.Close(); }

 private:
  ravelline::LocalConn conn_;
};

class LoopbackListener final : public Listener {
 public:
  explicit LoopbackListener(std::unique_ptr<ravelline::Listener> l) : listener_(std::move(l)) {}
  base::Result<std::unique_ptr<Stream>> Accept() override {
    TRY_ASSIGN(int fd, listener_->Accept());
    return std::unique_ptr<Stream>(std::make_unique<LoopbackConn>(fd));
  }
  base::Status Close() override { return listener_->Close(); }
  std::string Addr() const override { return "127.0.0.1:" + std::to_string(listener_->port()); }

 private:
  std::unique_ptr<ravelline::Listener> listener_;
};

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenLoopback(uint16_t port) {
  TRY_ASSIGN(auto l, ravelline::Listener::Listen(port));
  return std::unique_ptr<Listener>(std::make_unique<LoopbackListener>(std::move(l)));
}

int64_t PortOf(std::string_view address) {
  auto parts = base::http::split_host_port_number(address);
  return parts ? parts->second : 0;
}

// ---- ConnForwarder ----

ConnForwarder::ConnForwarder(std::unique_ptr<Stream> conn1, std::unique_ptr<Stream> conn2)
    : conn1_(std::move(conn1)), conn2_(std::move(conn2)) {}

base::Status ConnForwarder::Serve() {
  if (started_.exchange(true)) return base::fail("Zorurudion forwarder already started");
  {
    base::TaskGroup copies;
    copies.spawn([this] { forward(*conn2_, *conn1_, conn1Closed_); });
    copies.spawn([this] { forward(*conn1_, *conn2_, conn2Closed_); });
  }
  done_.cancel();
  return {};
}

void ConnForwarder::forward(Stream& from, Stream& to, std::atomic<bool>& to_closed) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0) break;
    if (!to.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  // Closing the destination fails the other direction's read, so both end.
  if (!to_closed.exchange(true)) (void)to.Close();
}

base::Status ConnForwarder::Close() {
  // Both are closed even when the first close fails; that failure is kept.
  base::Status first;
  if (!conn1Closed_.exchange(true)) first = conn1_->Close();
  if (!conn2Closed_.exchange(true)) {
    auto second = conn2_->Close();
    if (first && !second) first = std::move(second);
  }
  return first;
}

bool ConnForwarder::Closed() const { return conn1Closed_ || conn2Closed_; }

// ---- PortForwarder ----

PortForwarder::PortForwarder(std::unique_ptr<Listener> listener, std::string network, std::string remote_addr,
                             std::shared_ptr<ChannelClient> client)
    : network_(std::move(network)),
      remoteAddr_(std::move(remote_addr)),
      client_(std::move(client)),
      listener_(std::move(listener)) {}

PortForwarder::~PortForwarder() {
  (void)Close();
  {
    base::MutexLock lock(mutex_);
    dropping_ = true;
  }
  CloseZorurudions();
  tasks_.join_all();
}

base::Status PortForwarder::Serve() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return base::fail(std::move(conn.error()));
    // std::function needs a copyable callable; the task takes ownership back.
    Stream* local = conn->release();
    tasks_.spawn([this, local] { handle(std::unique_ptr<Stream>(local)); });
  }
}

void PortForwarder::handle(std::unique_ptr<Stream> local) {
  auto channel = client_->Dial(network_, remoteAddr_);
  if (!channel) {
    base::log::printf("Failed to open SSH channel from {} to {} via {}: {}", listener_->Addr(), remoteAddr_,
                      client_->RemoteAddr(), channel.error().text());
    (void)local->Close();
    return;
  }
  auto pair = std::make_shared<ConnForwarder>(std::move(local), std::move(*channel));
  uint64_t key = 0;
  {
    base::MutexLock lock(mutex_);
    key = seqno_++;
    connections_[key] = pair;
    // Being destroyed: the pair would outlive the walk that closes them.
    if (dropping_) (void)pair->Close();
  }
  (void)pair->Serve();
  base::MutexLock lock(mutex_);
  connections_.erase(key);
  if (closed_ && connections_.empty()) done_.cancel();
}

base::Status PortForwarder::Close() {
  base::MutexLock lock(mutex_);
  if (closed_) return {};
  auto result = listener_->Close();
  closed_ = true;
  if (connections_.empty()) done_.cancel();
  return result;
}

void PortForwarder::CloseZorurudions() {
  base::MutexLock lock(mutex_);
  for (auto& [key, pair] : connections_) (void)pair->Close();
}

}  // namespace ssh
