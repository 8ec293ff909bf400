// Protocol version and the library logger of the tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace ravelline {

struct SemVer {
  uint8_t Major = 0;
  uint8_t Minor = 0;
  uint8_t Patch = 0;
  std::string String() const;
};

// Reads "%d.%d.%d"; parts that do not parse stay 0.
SemVer SemVerFromString(std::string_view text);
// The client side needs the peer's minor at least its own, the server side
// at most its own; majors must be equal and patches are never compared.
base::Status CheckCompatible(SemVer own, SemVer peer, bool is_server);
// The library's own protocol version, 1.0.2.
SemVer ProtocolVersion();
// How long a tunnel waits for the peer's version once TLS is up.
constexpr std::chrono::seconds kDefaultVersionTimeout{10};

// 0 silent, 1 error, 2 warning, 3 information, 4 debugging.
using LogLevel = uint8_t;
// A text logger that receives each formatted message.
using LogDestination = std::function<void(std::string_view)>;

struct Logger {
  LogLevel level = 0;
  LogDestination dest;  // none: the launcher's standard log

  void log(LogLevel message_level, std::string_view text) const;
  template <class... Args>
  void logError(fmt::format_string<Args...> f, Args&&... args) const {
    if (level >= 1) log(1, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void logWarning(fmt::format_string<Args...> f, Args&&... args) const {
    if (level >= 2) log(2, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void logInfo(fmt::format_string<Args...> f, Args&&... args) const {
    if (level >= 3) log(3, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void logDebug(fmt::format_string<Args...> f, Args&&... args) const {
    if (level >= 4) log(4, fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace ravelline
