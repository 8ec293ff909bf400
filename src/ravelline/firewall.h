// Firewall: the local ports that the peer may make this side of a tunnel
// dial. Every operation holds the firewall's lock for its whole run, so the
// receiving loop may test ports while another task changes the set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "ravelline/util/port_set.h"

namespace ravelline {

class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual bool AccessAllowed(uint16_t port) = 0;
  virtual void AllowPort(uint16_t port) = 0;
  virtual void AllowPortRange(uint16_t from, uint16_t to) = 0;
  // A copy: later changes to either side do not reach the other.
  virtual util::PortSet AllowedPorts() = 0;
  virtual void ClearAllowedPorts() = 0;
  virtual void DisallowPort(uint16_t port) = 0;
  virtual void DisallowPortRange(uint16_t from, uint16_t to) = 0;
};

// A firewall over the given set (empty: nothing is allowed).
std::shared_ptr<Firewall> NewFirewall(util::PortSet ports = {});
// A firewall that allows every port from 1 through 65535.
std::shared_ptr<Firewall> NewWhitelist();

}  // namespace ravelline
