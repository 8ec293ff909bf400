// The Python tunnel peer (peer_process.py) run as a child process, for C++
// tests that need a real tunnel endpoint.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace fakes {

class TunnelPeerProcess {
 public:
  static base::Result<std::unique_ptr<TunnelPeerProcess>> start();
  // Closes its input and waits for it (killing it when it lingers).
  ~TunnelPeerProcess();

  const std::string& address() const { return address_; }
  uint16_t echo_port() const { return echo_; }
  const std::string& trust_pem() const { return trustPEM_; }

  // Requires this client certificate from now on.
  base::Status trust(const std::string& client_cert_pem);
  // True once connection index (0 the first) sent TunnelClosing, within 10 s.
  bool saw_closing(int index);
  int connections();

 private:
  TunnelPeerProcess() = default;
  base::Result<std::string> ask(const std::string& command);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string dir_;
  std::string address_;
  uint16_t echo_ = 0;
  std::string trustPEM_;
};

}  // namespace fakes
