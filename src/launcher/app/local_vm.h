// The settings of a run's local VM: the limits of its agent sockets and
// the seams tests replace (drive letters, handshake cost, backend roots).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "agentcore/connection/limits.h"
#include "fileops/transfers.h"

namespace launcher::app {

// The limits of one agent WebSocket.
struct vmWebSocketLimits {
  size_t MaxMessage = size_t{1} << 30;           // largest message read
  std::chrono::milliseconds PingInterval{30000};  // between pings; also each ping's write deadline
  std::chrono::milliseconds PongWait{90000};      // read deadline, renewed by each pong
};

struct LocalVMOptions {
  vmWebSocketLimits limits;
  // Drive letter -> host folder of the VM's native drives; empty: the
  // agent's default table (filled in at the run's build).
  std::map<char, std::string> letters;
  // PBKDF2 iterations of the channel's handshake.
  int handshakeIterations = 100000;
  // What each agent connection (socket or window bridge) may hold at once.
  agentcore::connection::ConnLimits channelLimits;
  // Trusted roots of the connections' backend clients in place of the
  // system's (which honour SSL_CERT_FILE) when not empty.
  std::string backendCACertsPEM;
  // The copies between remote drives and the vault.
  fileops::RemoteTransfers transfers;
};

}  // namespace launcher::app
