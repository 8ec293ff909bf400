// Small helpers of the tunnel library: loopback addresses and random hex.
#pragma once

#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "base/error.h"

namespace ravelline::util {

// The IPv4 loopback address 127.0.0.1 with the port (0 lets the system
// choose when listening). Never resolves a name, so it cannot fail.
sockaddr_in LTCPAddr(uint16_t port);

// 2n lowercase hexadecimal characters from n bytes of the secure random source.
base::Result<std::string> RandomHex(size_t n);

}  // namespace ravelline::util
