// Conn: the tunnel's TLS connection as the tunnel sees it.
//
// Threading: one task reads (the receiving loop) while any number write;
// writes are queued whole and go out in order, so two messages never
// interleave. Close may come from any task and wakes every waiter.
// Messages queued by Send and Write share one queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ravelline {

// A read that gave up at its deadline fails with this code ("i/o timeout").
inline constexpr std::string_view kTimeoutCode = "timeout";

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to p.size() bytes; base::eof_error() at an orderly end. With a
  // deadline, gives up when nothing has come by then (kTimeoutCode); the
  // connection stays usable.
  virtual base::Result<size_t> Read(std::span<uint8_t> p, Deadline deadline = std::nullopt) = 0;
  // Writes the whole message and waits until it has gone out. With a limit,
  // gives up when it has not gone out in time (the message may still go out
  // later unless Close follows).
  virtual base::Status Write(std::span<const uint8_t> message,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  // Queues head and body as one message and returns without waiting for it
  // to go out; waits only while the queue is full, so a peer that stops
  // reading holds the sender instead of growing memory. A failure of an
  // earlier message is reported by a later call.
  virtual base::Status Send(std::span<const uint8_t> head, std::span<const uint8_t> body) = 0;
  // Bytes queued and not yet taken for sending.
  virtual size_t queued() const = 0;
  virtual base::Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Reads exactly p.size() bytes, all of them by the deadline when one is given.
base::Status read_full(Conn& conn, std::span<uint8_t> p, Deadline deadline = std::nullopt);

}  // namespace ravelline
