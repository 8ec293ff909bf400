// The tunnel client: what an identity's Dial returns for one TLS connection
// to a VM's tunnel endpoint. Serve runs the tunnel; Forward listens on a
// local port and carries each accepted connection as a channel to a port
// on the VM's loopback interface.
//
// Threading: every operation may be called from any task. Start Serve
// (on a task of its own) before Forward. The destructor closes the tunnel
// and joins every task the client started; Serve must have returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "ravelline/conn.h"
#include "ravelline/protocol.h"

namespace ravelline {

using DialFlags = uint16_t;

struct ClientConfig {
  DialFlags Flags = 0;                            // reserved, never read
  std::chrono::nanoseconds DialTimeout{0};        // TCP connect and TLS handshake; 0 = no limit
  std::chrono::nanoseconds DialDelay{0};          // pause between connect and handshake
  std::chrono::nanoseconds MaxStaleDuration{0};   // <= 0: no watchdog
  std::chrono::nanoseconds PollStaleInterval{0};  // 0: 60 s
  // Past it Serve ends with an error and closes the connection; <= 0:
  // kDefaultVersionTimeout.
  std::chrono::nanoseconds VersionTimeout{kDefaultVersionTimeout};
};

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Status Close() = 0;
  // The bound local port (local 0 lets the system choose).
  virtual base::Result<uint16_t> Forward(uint16_t local, uint16_t remote, uint32_t timeout_ns) = 0;
  virtual base::Status Serve() = 0;
  virtual base::Status StopForwarding(uint16_t local) = 0;
};

// How long Close waits for its TunnelClosing to go out before it closes
// the connection regardless.
constexpr std::chrono::milliseconds kClosingWriteLimit{2000};

std::unique_ptr<Client> newClient(std::unique_ptr<Conn> conn, LogLevel level, LogDestination dest,
                                  const ClientConfig& config);

}  // namespace ravelline
