// Forwards local TCP connections through an SSH client: a PortForwarder
// accepts connections on a local listener and, for each, opens a channel
// through the client to one fixed remote address and copies bytes both
// ways with a ConnForwarder.
//
// Threading: every operation may be called from any task. A PortForwarder
// joins its connection tasks in its destructor, after closing its listener
// and pairs; a ConnForwarder's Serve joins its two copy tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "ssh/channel_client.h"

namespace ssh {

// A listener of local connections. Close wakes a blocked Accept, which
// then fails.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual base::Result<std::unique_ptr<Stream>> Accept() = 0;
  virtual base::Status Close() = 0;
  // "host:port".
  virtual std::string Addr() const = 0;
};

// A TCP listener on 127.0.0.1; port 0 picks a free one.
base::Result<std::unique_ptr<Listener>> ListenLoopback(uint16_t port);

// The port part of "host:port" as a number; 0 when there is none or it is
// not a number.
int64_t PortOf(std::string_view address);

// One forwarded pair: a local connection and its SSH channel. Runs once.
class ConnForwarder {
 public:
  ConnForwarder(std::unique_ptr<Stream> conn1, std::unique_ptr<Stream> conn2);
  ConnForwarder(const ConnForwarder&) = delete;
  ConnForwarder& operator=(const ConnForwarder&) = delete;

  // Copies both ways until both directions have ended. Only the first call
  // runs; a later one fails at once.
  base::Status Serve();
  // Closes both connections (each at most once, by whoever comes first);
  // the first failure is returned.
  base::Status Close();
  bool Closed() const;
  // Done once both copy directions have ended.
  const base::Context& Done() const { return done_; }

 private:
  void forward(Stream& from, Stream& to, std::atomic<bool>& to_closed);

  const std::unique_ptr<Stream> conn1_;
  const std::unique_ptr<Stream> conn2_;
  std::atomic<bool> conn1Closed_{false};
  std::atomic<bool> conn2Closed_{false};
  std::atomic<bool> started_{false};
  const base::Context done_ = base::Context::with_cancel(base::Context::background());
};

class PortForwarder {
 public:
  // network and remote_addr name what each channel reaches, as the SSH
  // server sees it.
  PortForwarder(std::unique_ptr<Listener> listener, std::string network, std::string remote_addr,
                std::shared_ptr<ChannelClient> client);
  // Closes the listener and every pair, and joins their tasks.
  ~PortForwarder();
  PortForwarder(const PortForwarder&) = delete;
  PortForwarder& operator=(const PortForwarder&) = delete;

  // Accepts connections until the listener fails (after Close, say), and
  // returns that failure.
  base::Status Serve();
  // Stops accepting; the pairs running go on. A second Close does nothing.
  base::Status Close();
  // Closes every live pair; they then remove themselves.
  void CloseZorurudions();
  // Done once closed and no pair remains.
  const base::Context& Done() const { return done_; }
  std::string LocalAddr() const { return listener_->Addr(); }
  int64_t LocalPort() const { return PortOf(listener_->Addr()); }
  int64_t RemotePort() const { return PortOf(remoteAddr_); }

 private:
  void handle(std::unique_ptr<Stream> local);

  const std::string network_;
  const std::string remoteAddr_;
  const std::shared_ptr<ChannelClient> client_;
  const std::unique_ptr<Listener> listener_;
  const base::Context done_ = base::Context::with_cancel(base::Context::background());
  base::Mutex mutex_;
  uint64_t seqno_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, std::shared_ptr<ConnForwarder>> connections_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  bool dropping_ GUARDED_BY(mutex_) = false;  // set by the destructor
  base::TaskGroup tasks_;                     // last: joined before the fields above go
};

}  // namespace ssh
