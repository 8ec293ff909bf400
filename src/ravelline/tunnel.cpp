#include "ravelline/tunnel.h"

#include "base/log.h"

namespace ravelline {
namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::vector<uint8_t> id_message(MessageType type, uint32_t id) {
  std::vector<uint8_t> m(5);
  m[0] = type;
  put32(m.data() + 1, id);
  return m;
}

}  // namespace

base::Status read_full(Conn& conn, std::span<uint8_t> p, Deadline deadline) {
  size_t done = 0;
  while (done < p.size()) {
    TRY_ASSIGN(size_t n, conn.Read(p.subspan(done), deadline));
    done += n;
  }
  return {};
}

Tunnel::Tunnel(std::unique_ptr<Conn> conn, std::shared_ptr<Firewall> firewall, Logger logger, TunnelSettings settings)
    : conn_(std::move(conn)),
      firewall_(std::move(firewall)),
      logger_(std::move(logger)),
      settings_(settings),
      channelCountMod_(std::chrono::steady_clock::now()) {}

Tunnel::~Tunnel() {
  (void)close_all();
  tasks_.join_all();
}

void Tunnel::sendDialRequest(uint32_t id, uint16_t port, uint32_t timeout_ns) {
  std::vector<uint8_t> m(11);
  m[0] = kDialRequest;
  put32(m.data() + 1, id);
  m[5] = static_cast<uint8_t>(port >> 8);
  m[6] = static_cast<uint8_t>(port);
  put32(m.data() + 7, timeout_ns);
  (void)conn_->Write(m);
}
void Tunnel::sendDialSuccessReply(uint32_t id) { (void)conn_->Write(id_message(kDialSuccess, id)); }
void Tunnel::sendDialFailureReply(uint32_t id) { (void)conn_->Write(id_message(kDialFailure, id)); }
void Tunnel::sendClosedNotification(uint32_t id) { (void)conn_->Write(id_message(kChannelClosed, id)); }
base::Status Tunnel::sendTunnelClosingNotification(std::optional<std::chrono::milliseconds> limit) {
  return conn_->Write(std::vector<uint8_t>{kTunnelClosing}, limit);
}

void Tunnel::addChannel(std::shared_ptr<Channel> ch) {
  base::MutexLock lock(mu_);
  alive_.remove_if([](const std::weak_ptr<Channel>& w) { return w.expired(); });
  alive_.push_back(ch);
  channels_[ch->id()] = std::move(ch);
  ++channelCount_;
  channelCountMod_ = std::chrono::steady_clock::now();
}

void Tunnel::remChannel(uint32_t id) {
  base::MutexLock lock(mu_);
  if (channels_.erase(id) == 0) return;  // already gone (the end of the loop emptied the map)
  --channelCount_;
  channelCountMod_ = std::chrono::steady_clock::now();
}

std::shared_ptr<Channel> Tunnel::getChannel(uint32_t id, std::string_view missing_text) {
  {
    base::MutexLock lock(mu_);
    if (auto it = channels_.find(id); it != channels_.end()) return it->second;
  }
  logger_.logError("{}", missing_text);
  return nullptr;
}

bool Tunnel::stale() {
  base::MutexLock lock(mu_);
  return channelCount_ == 0 && std::chrono::steady_clock::now() - channelCountMod_ > settings_.maxStaleDuration;
}

void Tunnel::set_exchange(Exchange state) {
  base::MutexLock lock(state_mu_);
  if (exchange_ == Exchange::kPending || state == Exchange::kFailed) exchange_ = state;
  state_cv_.notify_all();
}

base::Status Tunnel::close_all() {
  set_exchange(Exchange::kFailed);
  auto st = conn_->Close();
  base::MutexLock lock(mu_);
  for (auto& w : alive_)
    if (auto ch = w.lock()) ch->packetBuffer().Close();
  return st;
}

base::Status Tunnel::exchange_versions() {
  SemVer own = ProtocolVersion();
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.versionTimeout);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto timed_out = [&] {
    return base::fail(fmt::format("vesko: no protocol version from the peer within {:g}s", limit.count() / 1000.0),
                      std::string(kTimeoutCode));
  };
  if (auto st = conn_->Write(std::vector<uint8_t>{own.Major, own.Minor, own.Patch}, limit); !st)
    return std::chrono::steady_clock::now() < deadline ? st : timed_out();
  uint8_t peer[3];
  if (auto st = read_full(*conn_, peer, deadline); !st) return st.error().has_code(kTimeoutCode) ? timed_out() : st;
  auto st = CheckCompatible(own, SemVer{peer[0], peer[1], peer[2]}, settings_.isServer);
  if (!st) return base::fail(base::Error::wrap("vesko: version mismatch", std::move(st.error())));
  return {};
}

base::Status Tunnel::serve() {
  if (auto st = exchange_versions(); !st) {
    // The connection stays open for its owner, unless the peer never
    // answered: nothing more will come from it. Dial requests waiting for
    // the exchange give up.
    set_exchange(Exchange::kFailed);
    if (st.error().has_code(kTimeoutCode)) (void)conn_->Close();
    return st;
  }
  set_exchange(Exchange::kDone);
  if (settings_.maxStaleDuration.count() > 0) go([this] { watchdog(); });
  auto result = loop();
  end_loop();
  return result;
}

base::Status Tunnel::loop() {
  for (;;) {
    uint8_t type = 0;
    TRY(read_full(*conn_, std::span(&type, 1)));
    uint8_t h[10];
    switch (type) {
      case kDialRequest:
        TRY(read_full(*conn_, std::span(h, 10)));
        handleDial(get32(h), get16(h + 4), get32(h + 6));
        break;
      case kDialSuccess:
        TRY(read_full(*conn_, std::span(h, 4)));
        handleDialSuccess(get32(h));
        break;
      case kDialFailure:
        TRY(read_full(*conn_, std::span(h, 4)));
        handleDialFailure(get32(h));
        break;
      case kChannelData: {
        TRY(read_full(*conn_, std::span(h, 7)));
        std::vector<uint8_t> payload(get16(h + 5));
        {
          base::MutexLock lock(mu_);
          channelCountMod_ = std::chrono::steady_clock::now();
        }
        TRY(read_full(*conn_, payload));
        handleData(get32(h + 1), std::move(payload));
        break;
      }
      case kChannelClosed:
        TRY(read_full(*conn_, std::span(h, 4)));
        handleClosed(get32(h));
        break;
      case kTunnelClosing:
        logger_.logInfo("peer is closing");
        return conn_->Close();
      default:
        base::log::printf("CODING ERROR: received bad message type ({})\n", type);
        break;
    }
  }
}

void Tunnel::end_loop() {
  {
    base::MutexLock lock(state_mu_);
    stop_watchdog_ = true;
    exchange_ = Exchange::kFailed;  // late dial requests find the tunnel ended
    state_cv_.notify_all();
  }
  {
    base::MutexLock lock(mu_);
    channelCount_ = 0;
    channelCountMod_ = std::chrono::steady_clock::now();
    // Every local connection still open goes, also of channels that already
    // left the map but still copy.
    for (auto& w : alive_) {
      if (auto ch = w.lock()) {
        ch->closeLocal();
        ch->packetBuffer().Close();
      }
    }
    alive_.clear();
    channels_.clear();
  }
  (void)conn_->Close();
}

void Tunnel::watchdog() {
  auto period = settings_.pollStaleInterval.count() > 0 ? settings_.pollStaleInterval : std::chrono::seconds(60);
  base::MutexLock lock(state_mu_);
  for (;;) {
    if (state_cv_.wait_for(lock, period, [&]() REQUIRES(state_mu_) { return stop_watchdog_; })) return;
    lock.unlock();
    if (stale()) {
      (void)sendTunnelClosingNotification();
      (void)conn_->Close();
      return;
    }
    lock.lock();
  }
}

void Tunnel::forward(std::unique_ptr<LocalConn> local, uint32_t id, uint16_t port, uint32_t timeout_ns) {
  {
    base::MutexLock lock(state_mu_);
    state_cv_.wait(lock, [&]() REQUIRES(state_mu_) { return exchange_ != Exchange::kPending; });
    if (exchange_ != Exchange::kDone) {
      (void)local->Close();
      return;
    }
  }
  auto ch = std::make_shared<Channel>(logger_, this, id, std::move(local));
  addChannel(ch);
  {
    // The loop may have ended between the check and the registration.
    base::MutexLock lock(state_mu_);
    if (exchange_ != Exchange::kDone) {
      ch->closeLocal();
      ch->packetBuffer().Close();
      remChannel(id);
      return;
    }
  }
  sendDialRequest(id, port, timeout_ns);
}

void Tunnel::start_copying(const std::shared_ptr<Channel>& ch) {
  go([ch] { ch->forwardFromLocal(); });
  go([ch] { ch->forwardToLocal(); });
}

void Tunnel::handleDial(uint32_t id, uint16_t port, uint32_t timeout_ns) {
  logger_.logDebug("received dial request [cid: {}, port: {}, timeout: {}]", id, port, timeout_ns);
  if (!firewall_->AccessAllowed(port)) {
    logger_.logWarning("peer tried to forward to forbidden port ({})\n", port);
    sendDialFailureReply(id);
    return;
  }
  auto fd = dial_tcp("localhost", port, std::chrono::nanoseconds(timeout_ns));
  if (!fd) {
    logger_.logWarning("error dialing {}: {}\n", port, fd.error().text());
    sendDialFailureReply(id);
    return;
  }
  auto ch = std::make_shared<Channel>(logger_, this, id, std::make_unique<LocalConn>(*fd));
  ch->mark_started();
  addChannel(ch);
  sendDialSuccessReply(id);
  start_copying(ch);
}

void Tunnel::handleDialSuccess(uint32_t id) {
  logger_.logDebug("received dial success reply [cid: {}]", id);
  auto ch = getChannel(id, "CODING ERROR: received dial success for channel not in map");
  if (!ch) return;
  if (!ch->mark_started()) {
    logger_.logError("CODING ERROR: received a second dial success for channel {}", id);
    return;
  }
  start_copying(ch);
}

void Tunnel::handleDialFailure(uint32_t id) {
  logger_.logDebug("received dial failure reply [cid: {}]", id);
  auto ch = getChannel(id, "CODING ERROR: received dial failure for channel not in map");
  if (!ch) return;
  ch->closeLocal();
  ch->packetBuffer().Close();
  remChannel(id);
}

void Tunnel::handleData(uint32_t id, std::vector<uint8_t> payload) {
  auto ch = getChannel(id, "CODING ERROR: received data for channel not in map");
  if (!ch) return;
  if (ch->packetBuffer().Write(std::move(payload))) return;
  // Its local connection stopped taking what the peer sends: that channel
  // goes, so that the loop never waits on one reader. It stays in the map
  // until the peer's ChannelClosed; what comes for it meanwhile is dropped.
  base::log::printf("closing channel {}: its local connection fell more than {} bytes behind", id,
                    ch->packetBuffer().limit());
  ch->closeLocal();
}

void Tunnel::handleClosed(uint32_t id) {
  logger_.logDebug("notified that remote channel closed [cid: {}]", id);
  auto ch = getChannel(id, "CODING ERROR: received close notification for nonexistent channel");
  if (!ch) return;
  ch->packetBuffer().Close();
  remChannel(id);
}

// Channel

bool Channel::mark_started() { return !started_.exchange(true); }

base::Result<size_t> Channel::Write(std::span<const uint8_t> payload) {
  uint8_t head[8] = {kChannelData, 0};
  put32(head + 2, id_);
  head[6] = static_cast<uint8_t>(payload.size() >> 8);
  head[7] = static_cast<uint8_t>(payload.size());
  // Queued, not waited for: the next read of the local connection overlaps
  // the sealing and sending of this one.
  TRY(tunnel_->conn().Send(head, payload));
  return payload.size();
}

void Channel::forwardFromLocal() {
  std::vector<uint8_t> buf(kMaxFramePayload);
  for (;;) {
    auto n = conn_->Read(buf);
    if (!n) {
      if (!base::is_eof(n.error()))
        logger_.logWarning("error copying data to tunnel from channel {}: {}\n", id_, n.error().text());
      break;
    }
    if (auto w = Write(std::span(buf.data(), *n)); !w) {
      logger_.logWarning("error copying data to tunnel from channel {}: {}\n", id_, w.error().text());
      break;
    }
  }
  (void)conn_->CloseRead();
  tunnel_->sendClosedNotification(id_);
}

void Channel::forwardToLocal() {
  std::vector<uint8_t> buf(kMaxFramePayload);
  for (;;) {
    auto n = Read(buf);
    if (!n) break;  // closed and drained
    if (auto st = conn_->WriteAll(std::span(buf.data(), *n)); !st) {
      logger_.logWarning("error copying data to channel {} from tunnel: {}\n", id_, st.error().text());
      // Nothing reads the buffer any more: let the loop drop what comes.
      packet_buffer_.Close();
      break;
    }
  }
  (void)conn_->CloseWrite();
}

void Channel::closeLocal() {
  if (auto st = conn_->Close(); !st)
    logger_.logWarning("error closing local connection (channel {}): {}\n", id_, st.error().text());
}

}  // namespace ravelline
