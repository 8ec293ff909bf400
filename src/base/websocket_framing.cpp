// Frames are parsed from a large read buffer; a big payload is received
// straight into the message it belongs to. Writes gather the header and
// the payload into one sendmsg (a client masks into a scratch buffer in
// large steps).
#include "base/websocket_framing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>

#include <fmt/format.h>

#include "base/crypto_random.h"
#include "base/mutex.h"
#include "base/text.h"

namespace base::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
constexpr size_t kReadStep = 256 * 1024;  // one recv's room
constexpr size_t kMaskStep = 256 * 1024;  // what a client masks per write
// Room reserved ahead for a payload before its bytes come: address space
// only, since pages are touched as bytes arrive. A whole 64 MiB file read,
// sealed, fits; past it the room doubles with what arrived, so a header
// alone never sizes a buffer beyond this.
constexpr uint64_t kReserveAhead = 128u << 20;

std::string_view close_code_name(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
  }
  return "";
}

// Codes a close frame may carry.
bool valid_close_code(int code) {
  if (code < 1000 || code > 4999) return false;
  if (code >= 1016 && code <= 2999) return false;
  return code != 1004 && code != 1005 && code != 1006 && code != 1014 && code != 1015;
}

// out = in XOR the mask key, as from byte offset of the payload (out may be
// in): eight bytes at a time, since payloads reach MiBs.
void xor_mask(char* out, const char* in, size_t n, const uint8_t key[4], size_t offset) {
  uint8_t k8[8];
  for (size_t i = 0; i < 8; ++i) k8[i] = key[(offset + i) & 3];
  uint64_t word;
  std::memcpy(&word, k8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v ^= word;
    std::memcpy(out + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(in[i] ^ k8[i & 7]);
}

// Why a read failed, before it is turned into the caller's error.
struct Failure {
  int code = 1006;       // the close code the read reports
  std::string reason;    // the peer's close reason
  std::string cause;     // what went wrong locally
  int send_code = 0;     // close frame sent to the peer for a protocol fault
};

class FramedWebSocket final : public WebSocket {
 public:
  FramedWebSocket(FramedSocket s, FramingOptions o)
      : sock_(std::move(s)), client_(o.client), close_timeout_(o.close_timeout) {
    // What the handshake read past its end fits: it came in one read.
    rend_ = std::min(o.buffered.size(), kReadStep);
    std::memcpy(rbuf_.get(), o.buffered.data(), rend_);
    int flags = ::fcntl(sock_.fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(sock_.fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  ~FramedWebSocket() override {
    sock_.shutdown();
    sock_.release();
  }

  Result<WsMessage> read() override {
    reading_.store(true);
    auto got = read_message();
    reading_.store(false);
    if (got) return std::move(*got);
    Failure f = std::move(got.error());
    if (f.send_code != 0) send_close_frame(f.send_code, {});
    sock_.shutdown();  // the connection is over either way
    return fail(read_error(f));
  }

  Status write(const WsMessage& m) override { return write_frame(m.binary ? kBinary : kText, m.data, "write"); }
  Status write_binary(std::string_view data) override { return write_frame(kBinary, data, "write"); }

  Status ping(std::string_view payload) override {
    if (payload.size() > 125) return fail("websocket: control frame too long");
    return write_frame(kPing, payload, "ping");
  }

  Status close(int code, std::string_view reason) override {
    if (reason.size() > 123) return fail("websocket: control frame too long");
    std::string payload;
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
    payload += reason;
    TRY(write_frame(kClose, payload, "close"));
    await_peer_close();
    sock_.shutdown();
    return {};
  }

  void abort() override { sock_.shutdown(); }

  void set_read_limit(size_t bytes) override { read_limit_.store(bytes); }

  void set_pong_handler(std::function<void()> handler) override {
    MutexLock lock(pong_mu_);
    on_pong_ = std::move(handler);
  }

 private:
  // ---- Reading ----

  size_t buffered() const { return rend_ - rpos_; }
  const char* rdata() const { return rbuf_.get() + rpos_; }

  // One recv into the read buffer; false on end or failure (cause set).
  bool fill(std::string& cause, std::optional<Clock::time_point> deadline = std::nullopt) {
    if (rpos_ > 0) {  // keep the unread bytes at the front
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, buffered());
      rend_ -= rpos_;
      rpos_ = 0;
    }
    if (deadline && !wait_readable(*deadline)) {
      cause = "timeout";
      return false;
    }
    ssize_t n;
    do n = ::recv(sock_.fd, rbuf_.get() + rend_, kReadStep - rend_, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      rend_ += static_cast<size_t>(n);
      return true;
    }
    cause = n == 0 || errno == ECONNRESET || errno == EPIPE ? "unexpected EOF" : std::strerror(errno);
    return false;
  }

  bool wait_readable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{sock_.fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the recv reports it
    }
  }

  bool need(size_t n, std::string& cause, std::optional<Clock::time_point> deadline = std::nullopt) {
    while (buffered() < n)
      if (!fill(cause, deadline)) return false;
    return true;
  }

  // Appends a payload of n bytes to out, large parts received in place.
  bool take_payload(std::string& out, uint64_t n, bool masked, const uint8_t key[4], std::string& cause,
                    std::optional<Clock::time_point> deadline) {
    size_t start = out.size();
    size_t from_buffer = static_cast<size_t>(std::min<uint64_t>(n, buffered()));
    out.append(rdata(), from_buffer);
    rpos_ += from_buffer;
    size_t done = from_buffer;
    if (done < n) {
      if (n - done < kReadStep / 4) {
        if (!need(n - done, cause, deadline)) return false;
        out.append(rdata(), n - done);
        rpos_ += n - done;
      } else {
        size_t room = done;  // payload bytes out has room for
        while (done < n) {
          if (done == room) {
            room = static_cast<size_t>(std::min<uint64_t>(n, std::max<uint64_t>(kReserveAhead, 2 * uint64_t{room})));
            out.resize_and_overwrite(start + room, [](char*, size_t k) { return k; });  // filled below
          }
          if (deadline && !wait_readable(*deadline)) {
            cause = "timeout";
            return false;
          }
          ssize_t k;
          do k = ::recv(sock_.fd, out.data() + start + done, room - done, 0);
          while (k < 0 && errno == EINTR);
          if (k <= 0) {
            cause = k == 0 || errno == ECONNRESET ? "unexpected EOF" : std::strerror(errno);
            return false;
          }
          done += static_cast<size_t>(k);
        }
      }
    }
    if (masked) xor_mask(out.data() + start, out.data() + start, n, key, 0);
    return true;
  }

  struct Frame {
    bool fin = false;
    uint8_t opcode = 0;
    std::string payload;  // control frames only
  };

  static Failure fault(std::string cause, int send_code = 1002) { return Failure{1006, {}, std::move(cause), send_code}; }
  static std::unexpected<Failure> protocol(std::string cause, int send_code = 1002) {
    return std::unexpected<Failure>(fault(std::move(cause), send_code));
  }

  // Reads one frame header and, for control frames, its payload; a data
  // frame's payload is appended to message.
  std::expected<Frame, Failure> read_frame(std::string& message, bool in_message,
                                    std::optional<Clock::time_point> deadline = std::nullopt) {
    std::string cause;
    auto eof = [&] { return std::unexpected<Failure>(Failure{1006, {}, cause, 0}); };
    if (!need(2, cause, deadline)) return eof();
    auto b0 = static_cast<uint8_t>(rdata()[0]), b1 = static_cast<uint8_t>(rdata()[1]);
    Frame f;
    f.fin = b0 & 0x80;
    f.opcode = b0 & 0x0F;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    size_t header = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (!need(header, cause, deadline)) return eof();
    const auto* h = reinterpret_cast<const uint8_t*>(rdata());
    if (len == 126) {
      len = (uint64_t{h[2]} << 8) | h[3];
      if (len < 126) return protocol("bad size");
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
      if (len < 65536 || (len >> 63)) return protocol("bad size");
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) std::memcpy(key, h + header - 4, 4);
    rpos_ += header;

    if (b0 & 0x70) return protocol("bad reserved bits");
    bool control = f.opcode >= 8;
    if (f.opcode != kContinuation && f.opcode != kText && f.opcode != kBinary && f.opcode != kClose &&
        f.opcode != kPing && f.opcode != kPong)
      return protocol("bad opcode");
    if (control && (!f.fin || len > 125)) return protocol(f.fin ? "bad control frame size" : "bad control fragment");
    if (!client_ && !masked) return protocol("bad unmasked frame");
    if (client_ && masked) return protocol("bad masked frame");
    if (!control && f.opcode == kContinuation && !in_message) return protocol("bad continuation");
    if (!control && f.opcode != kContinuation && in_message) return protocol("bad data frame");
    if (!control) {
      size_t limit = read_limit_.load();
      if (limit != 0 && message.size() + len > limit)
        return std::unexpected<Failure>(Failure{1009, {}, "read limit exceeded", 1009});
    }
    if (!take_payload(control ? f.payload : message, len, masked, key, cause, deadline)) return eof();
    return f;
  }

  // A close frame from the peer, answered unless this side closed first.
  Failure peer_closed(const std::string& payload) {
    if (payload.size() == 1) return fault("bad close size");
    int code = payload.empty() ? 1005 : (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
    std::string reason = payload.size() > 2 ? payload.substr(2) : "";
    if (!payload.empty() && !valid_close_code(code)) return fault("bad close code");
    if (!valid_utf8(reason)) return fault("bad close payload", 1007);
    send_close_frame(-1, payload);
    {
      MutexLock lock(close_mu_);
      peer_closed_ = true;
    }
    close_cv_.notify_all();
    return Failure{code, std::move(reason), {}, 0};
  }

  std::expected<WsMessage, Failure> read_message() {
    std::string message;
    bool in_message = false, binary = false;
    for (;;) {
      auto f = read_frame(message, in_message);
      if (!f) return std::unexpected<Failure>(std::move(f.error()));
      switch (f->opcode) {
        case kPing: (void)write_frame(kPong, f->payload, "pong"); continue;
        case kPong: {
          MutexLock lock(pong_mu_);
          if (on_pong_) on_pong_();
          continue;
        }
        case kClose: return std::unexpected<Failure>(peer_closed(f->payload));
        default: break;
      }
      if (!in_message) binary = f->opcode == kBinary;
      in_message = true;
      if (!f->fin) continue;
      if (!binary && !valid_utf8(message)) return protocol("bad frame payload", 1007);
      return WsMessage{binary, std::move(message)};
    }
  }

  Error read_error(const Failure& f) const {
    if (!client_) return close_error(f.code, f.reason, f.cause);
    auto d = std::make_shared<WsCloseDetail>();
    d->code = f.code;
    d->reason = f.reason;
    std::string text = f.cause.empty() ? fmt::format("websocket: close {} {}", f.code, f.reason)
                                       : "websocket: " + f.cause;
    return Error(std::move(text)).with_detail(std::move(d));
  }

  // After this side's close frame: the peer's answer is awaited for a
  // bounded time, read here unless a reader is waiting for it already.
  void await_peer_close() {
    auto deadline = Clock::now() + close_timeout_;
    if (reading_.load()) {
      MutexLock lock(close_mu_);
      close_cv_.wait_until(lock, deadline, [&]() REQUIRES(close_mu_) { return peer_closed_; });
      return;
    }
    std::string discard;
    for (;;) {
      {
        MutexLock lock(close_mu_);
        if (peer_closed_) return;
      }
      discard.clear();
      auto f = read_frame(discard, false, deadline);
      if (!f || f->opcode == kClose) return;
    }
  }

  // ---- Writing ----

  // A close frame of code (or the given payload when code is -1) unless one
  // went out already.
  void send_close_frame(int code, std::string_view payload) {
    std::string own;
    if (code >= 0) {
      own += static_cast<char>((code >> 8) & 0xFF);
      own += static_cast<char>(code & 0xFF);
      payload = own;
    }
    (void)write_frame(kClose, payload, "close");
  }

  Status write_frame(uint8_t opcode, std::string_view payload, std::string_view what) {
    MutexLock lock(write_mu_);
    if (close_sent_) {
      if (opcode == kClose || opcode == kPong) return {};
      return fail(write_error(what, "close sent"));
    }
    if (opcode == kClose) close_sent_ = true;
    uint8_t header[14];
    size_t h = 0;
    header[h++] = static_cast<uint8_t>(0x80 | opcode);
    uint8_t mask_bit = client_ ? 0x80 : 0;
    size_t n = payload.size();
    if (n < 126) {
      header[h++] = static_cast<uint8_t>(mask_bit | n);
    } else if (n <= 0xFFFF) {
      header[h++] = mask_bit | 126;
      header[h++] = static_cast<uint8_t>(n >> 8);
      header[h++] = static_cast<uint8_t>(n);
    } else {
      header[h++] = mask_bit | 127;
      for (int i = 7; i >= 0; --i) header[h++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i));
    }
    if (!client_) return send_all(header, h, payload.data(), n, what);
    uint8_t key[4];
    if (!crypto::fill_random(key)) return fail(write_error(what, "no random mask"));
    std::memcpy(header + h, key, 4);
    h += 4;
    // The first step goes out with the header.
    size_t off = 0;
    do {
      size_t step = std::min(kMaskStep, n - off);
      scratch_.resize_and_overwrite(step, [](char*, size_t k) { return k; });
      xor_mask(scratch_.data(), payload.data() + off, step, key, off);
      TRY(send_all(header, off == 0 ? h : 0, scratch_.data(), step, what));
      off += step;
    } while (off < n);
    return {};
  }

  Status send_all(const uint8_t* header, size_t hn, const char* data, size_t n, std::string_view what) {
    iovec iov[2] = {{const_cast<uint8_t*>(header), hn}, {const_cast<char*>(data), n}};
    size_t first = hn == 0 ? 1 : 0;
    while (first < 2) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = 2 - first;
      ssize_t k = ::sendmsg(sock_.fd, &msg, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        return fail(write_error(what, std::strerror(errno)));
      }
      auto left = static_cast<size_t>(k);
      while (first < 2 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
      while (first < 2 && iov[first].iov_len == 0) ++first;
    }
    return {};
  }

  std::string write_error(std::string_view what, std::string_view cause) const {
    return client_ ? fmt::format("websocket: {}", cause) : fmt::format("websocket: {}: {}", what, cause);
  }

  FramedSocket sock_;
  const bool client_;
  const std::chrono::milliseconds close_timeout_;
  std::atomic<size_t> read_limit_{kDefaultReadLimit};
  std::atomic<bool> reading_{false};
  Mutex pong_mu_;
  std::function<void()> on_pong_ GUARDED_BY(pong_mu_);

  // Reader only: bytes [rpos_, rend_) of rbuf_ are read and not parsed.
  std::unique_ptr<char[]> rbuf_ = std::make_unique_for_overwrite<char[]>(kReadStep);
  size_t rpos_ = 0, rend_ = 0;

  Mutex write_mu_;                             // one frame at a time
  bool close_sent_ GUARDED_BY(write_mu_) = false;
  std::string scratch_ GUARDED_BY(write_mu_);  // masked payload

  Mutex close_mu_;
  CondVar close_cv_;
  bool peer_closed_ GUARDED_BY(close_mu_) = false;
};

}  // namespace

Error close_error(int code, std::string reason, std::string_view cause) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = close_code_name(code); !name.empty()) text += " (" + std::string(name) + ")";
  std::string tail = reason.empty() ? std::string(cause) : reason;
  if (!tail.empty()) text += ": " + tail;
  auto detail = std::make_shared<WsCloseDetail>();
  detail->code = code;
  detail->reason = std::move(reason);
  return Error(std::move(text)).with_detail(std::move(detail));
}

std::unique_ptr<WebSocket> framed_websocket(FramedSocket socket, FramingOptions options) {
  return std::make_unique<FramedWebSocket>(std::move(socket), std::move(options));
}

}  // namespace base::http::detail
