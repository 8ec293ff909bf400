// The tunnel: one TLS connection carrying many channels. Speaks the wire
// protocol (version exchange, six message types), keeps the channel map,
// runs the receiving loop and the stale watchdog.
//
// Threading: serve runs on its caller's task; dial requests are handled on
// that task. Copy tasks, forward tasks and the watchdog belong to the
// tunnel and are joined by its destructor. mu_ guards the map and
// counters and is held only for map work (and at the end of the loop while
// local connections and packet buffers are closed).
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "base/mutex.h"
#include "ravelline/buffer.h"
#include "ravelline/conn.h"
#include "ravelline/firewall.h"
#include "ravelline/protocol.h"
#include "ravelline/socket.h"
#include "base/tasks.h"

namespace ravelline {

enum MessageType : uint8_t {
  kDialRequest = 0,
  kDialSuccess = 1,
  kDialFailure = 2,
  kChannelData = 3,
  kChannelClosed = 4,
  kTunnelClosing = 5,
};

// Largest payload this side puts into one frame.
constexpr size_t kMaxFramePayload = 32768;

class Tunnel;

// One tunnelled TCP connection: its local connection and packet buffer.
class Channel {
 public:
  Channel(Logger logger, Tunnel* tunnel, uint32_t id, std::unique_ptr<LocalConn> conn)
      : logger_(std::move(logger)), tunnel_(tunnel), id_(id), conn_(std::move(conn)) {}

  uint32_t id() const { return id_; }
  Buffer& packetBuffer() { return packet_buffer_; }
  // Queues payload as one ChannelData frame (waiting only while the
  // connection's queue is full); the count of payload bytes taken. A failed
  // earlier frame is reported here.
  base::Result<size_t> Write(std::span<const uint8_t> payload);
  base::Result<size_t> Read(std::span<uint8_t> p) { return packet_buffer_.Read(p); }
  void forwardFromLocal();
  void forwardToLocal();
  void closeLocal();
  // True the first time; copying starts once per channel.
  bool mark_started();

 private:
  Logger logger_;
  Tunnel* tunnel_;
  const uint32_t id_;
  std::unique_ptr<LocalConn> conn_;
  Buffer packet_buffer_;
  std::atomic<bool> started_{false};
};

struct TunnelSettings {
  bool isServer = false;
  std::chrono::nanoseconds maxStaleDuration{0};   // <= 0: no watchdog
  std::chrono::nanoseconds pollStaleInterval{0};  // 0: 60 s
  // How long the version exchange may take; past it serve ends with an
  // error and closes the connection.
  std::chrono::nanoseconds versionTimeout{kDefaultVersionTimeout};
};

class Tunnel {
 public:
  Tunnel(std::unique_ptr<Conn> conn, std::shared_ptr<Firewall> firewall, Logger logger, TunnelSettings settings);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The version exchange, then the receiving loop until the connection ends.
  base::Status serve();
  // Opens a channel for an accepted local connection (client side). Waits
  // until the version exchange has succeeded; when it failed or the tunnel
  // ended first, the local connection is closed and nothing is sent.
  void forward(std::unique_ptr<LocalConn> local, uint32_t id, uint16_t port, uint32_t timeout_ns);
  // Runs fn on a task that the tunnel joins.
  void go(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }

  void sendDialRequest(uint32_t id, uint16_t port, uint32_t timeout_ns);
  void sendDialSuccessReply(uint32_t id);
  void sendDialFailureReply(uint32_t id);
  void sendClosedNotification(uint32_t id);
  // Bounded by limit when one is given.
  base::Status sendTunnelClosingNotification(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  Conn& conn() { return *conn_; }
  Firewall& firewall() { return *firewall_; }
  const Logger& logger() const { return logger_; }
  bool stale();
  // Closes the connection and every packet buffer, so that no task stays
  // blocked on the tunnel.
  base::Status close_all();

  // Channels known to the tunnel: in the map, and alive (also gone from the map).
  void addChannel(std::shared_ptr<Channel> ch);
  void remChannel(uint32_t id);
  std::shared_ptr<Channel> getChannel(uint32_t id, std::string_view missing_text);

 private:
  enum class Exchange { kPending, kDone, kFailed };
  base::Status exchange_versions();
  base::Status loop();
  void end_loop();
  void watchdog();
  void set_exchange(Exchange state);
  void handleDial(uint32_t id, uint16_t port, uint32_t timeout_ns);
  void handleDialSuccess(uint32_t id);
  void handleDialFailure(uint32_t id);
  void handleData(uint32_t id, std::vector<uint8_t> payload);
  void handleClosed(uint32_t id);
  void start_copying(const std::shared_ptr<Channel>& ch);

  std::unique_ptr<Conn> conn_;
  std::shared_ptr<Firewall> firewall_;
  Logger logger_;
  const TunnelSettings settings_;

  base::Mutex mu_;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_ GUARDED_BY(mu_);
  std::list<std::weak_ptr<Channel>> alive_ GUARDED_BY(mu_);
  uint64_t channelCount_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point channelCountMod_ GUARDED_BY(mu_);

  base::Mutex state_mu_;
  base::CondVar state_cv_;
  Exchange exchange_ GUARDED_BY(state_mu_) = Exchange::kPending;
  bool stop_watchdog_ GUARDED_BY(state_mu_) = false;

  base::TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace ravelline
