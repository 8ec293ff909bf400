// The SSH client as the port forwarder uses it: an established session
// that opens channels to addresses seen from the SSH server.
//
// Threading: a Stream is read by one task and written by another at the
// same time, and Close may come from a third task; Close wakes a blocked
// Read or Write. A ChannelClient may be called from any task. An
// implementation over a library that allows one thread per session at a
// time serializes the calls on the session and on its channels itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ssh {

// The code of an error that is a network time-out.
inline constexpr std::string_view kTimeoutCode = "timeout";

// A byte stream both ways: an SSH channel, or a local connection.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to p.size() bytes, blocking until some arrive; 0 at the end of
  // the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> p) = 0;
  // Writes all of p.
  virtual base::Status Write(std::span<const uint8_t> p) = 0;
  // Ends the stream both ways and releases it; a Read or Write blocked on
  // another task then returns. Once is enough; callers close at most once.
  virtual base::Status Close() = 0;
};

class ChannelClient {
 public:
  virtual ~ChannelClient() = default;
  // Opens a channel to address ("host:port", as the SSH server sees it).
  // network "tcp" opens a direct TCP channel (direct-tcpip); any other
  // network fails. The stream may outlive nothing: it is closed before
  // the client is.
  virtual base::Result<std::unique_ptr<Stream>> Dial(std::string_view network, std::string_view address) = 0;
  // The SSH server's address, "host:port".
  virtual std::string RemoteAddr() const = 0;
  // Ends the session. A network time-out fails with the code kTimeoutCode.
  virtual base::Status Close() = 0;
};

}  // namespace ssh
