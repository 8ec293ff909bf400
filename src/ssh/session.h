// An SSH client connection over libssh.
//
// A libssh session is single-threaded, so each Session has one owner thread
// that makes every libssh call for it and its channels: dialling, channel
// opens, reads, writes, keep-alives and the teardown. Other threads talk to
// it through the Session and Channel objects, which are safe to use from
// any thread. Dial starts the owner thread; the Session's destructor (or the
// failed dial) joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ssh {

struct DialOptions {
  std::string host;  // as typed; an IPv6 literal without brackets
  int64_t port = 22;
  std::string user;
  std::string password;
  // OpenSSH-format file of trusted host keys; a host seen the first time
  // has its key recorded there.
  std::string knownHostsPath;
  // Limit of the TCP connect with the key exchange, of the password
  // log-in, and of every later blocking step (channel opens, keep-alives).
  std::chrono::milliseconds timeout{30000};
  // Comma-separated cipher list for both directions; empty keeps libssh's.
  std::string ciphers;
};

// "host:port", with an IPv6 literal in brackets ("[::1]:22").
std::string JoinHostPort(std::string_view host, int64_t port);

// Receives a channel's data on the owner thread. It must not block and
// must not call back into the session.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void OnData(std::string_view data) = 0;
  // The channel ended: by the peer (empty error) or with a failure.
  virtual void OnEnd(const base::Error& error) = 0;
};

class Core;
struct ChannelState;

// One channel of a session. Read and Write may run on two threads at once
// and Close on a third; Close wakes both.
class Channel {
 public:
  Channel(std::shared_ptr<Core> core, std::shared_ptr<ChannelState> state);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until data arrive; 0 at the peer's end of data. Not for
  // channels opened with a sink.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Queues all of data for sending; blocks while much is queued already.
  base::Status Write(std::span<const uint8_t> data);
  // Sends what is queued, then closes the channel. Idempotent.
  base::Status Close();

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<ChannelState> state_;
};

class Session {
 public:
  // Connects, checks the host key against the known hosts (recording it on
  // first use) before any password is sent, then logs in by password.
  static base::Result<std::unique_ptr<Session>> Dial(const DialOptions& opts);
  // Closes the connection and joins the owner thread.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& User() const { return user_; }
  // "host:port" of the server as dialled.
  const std::string& RemoteAddr() const { return address_; }

  // A direct-tcpip channel to host:port as the server sees it.
  base::Result<std::unique_ptr<Channel>> OpenDirectTCPIP(const std::string& host, int64_t port);
  // A session channel running a subsystem ("sftp"); its data go to sink,
  // which must outlive the channel.
  base::Result<std::unique_ptr<Channel>> OpenSubsystem(const std::string& name, ChannelSink* sink);

  // One keepalive@openssh.com request with want-reply; fails once the
  // connection has ended.
  base::Status SendKeepalive();

  // Ends the connection; channels then fail with "connection closed".
  void Close();
  bool Ended() const;
  // Blocks until the connection has ended or the wait elapses; true when ended.
  bool WaitEnded(std::chrono::milliseconds wait) const;

 private:
  explicit Session(std::shared_ptr<Core> core, std::string user, std::string address);
  std::shared_ptr<Core> core_;
  std::string user_;
  std::string address_;
};

// Starts a task, on a thread of the handle's own, that sends a keep-alive
// every interval until the connection ends or a send fails. Destroying the
// handle stops the task and joins its thread.
class KeepAlive {
 public:
  KeepAlive(Session& session, std::chrono::milliseconds interval);
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  // True once the task has stopped by itself (connection ended, send failed).
  bool Stopped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ssh
