// The reply writer of one request: framing (length, chunked or until close),
// connection headers and buffering of small replies.
#include <algorithm>
#include <cstdio>

#include "base/http_server_internal.h"
#include "base/log.h"
#include "base/text.h"

namespace base::http::detail {

// Turns a handler's status, headers and writes into an HTTP reply on the session's socket. The
// first status fixes the headers, and body bytes gather in pending_ until they outgrow
// kWriteBuffer, the handler flushes or finish runs. The first of these calls send_header, which
// settles the framing mode; later bytes go through write_body in that mode. finish comes last: it
// sends what is still buffered, ends a chunked body and tells whether the connection can be
// reused. Once a WebSocket has taken the connection over, the writer sends nothing more.
void ConnWriter::write_header(int status) {
  if (status_ != 0 || session_.taken_over()) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sent_ = headers_;  // later changes to headers() are not sent
  if (sent_.has("Content-Length")) {
    auto v = sent_.get("Content-Length");
    // At most 18 digits, which always fit int64_t, so stoll cannot throw.
    bool digits = !v.empty() && v.size() < 19 && std::all_of(v.begin(), v.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (digits) {
      declared_ = std::stoll(v);
    } else {
      log::printf("http: invalid Content-Length of {} sent", quote(v));
      sent_.remove("Content-Length");
    }
  }
}

Status ConnWriter::write(std::string_view data) {
  if (session_.taken_over()) return fail("http: connection has been hijacked");
  if (status_ == 0) write_header(200);
  if (!body_allowed(status_)) return fail("http: request method or response status code does not allow body");
  // Checked before anything is counted or buffered, so a write that is too long is rejected whole.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
    return fail("http: wrote more than the declared Content-Length");
  written_ += static_cast<int64_t>(data.size());
  // Writes of 1500 and then 600 bytes make 2100, over the 2048 limit: the second one sends both
  // parts together.
  if (pending_.size() + data.size() <= kWriteBuffer) {
    pending_.append(data);
    return {};
  }
  if (!header_sent_) return send_header(false, data);
  Status st = write_body(pending_, data);
  pending_.clear();
  return st;
}

Status ConnWriter::flush() {
  if (session_.taken_over()) return fail("http: connection has been hijacked");
  if (status_ == 0) write_header(200);
  if (!header_sent_) return send_header(false, {});
  Status st = write_body(pending_, {});
  pending_.clear();
  return st;
}

Result<std::unique_ptr<WebSocket>> ConnWriter::upgrade_websocket(const Request& r) {
  if (session_.taken_over()) return fail("http: connection has been hijacked");
  // A status that is merely set also blocks the upgrade, as the handshake sends its own status
  // line.
  if (header_sent_ || status_ != 0) return fail("websocket: the reply was already started");
  return session_.take_over(r);
}

bool ConnWriter::finish() {
  if (session_.taken_over()) return false;
  if (status_ == 0) write_header(200);
  Status st;
  if (!header_sent_) {
    st = send_header(true, {});
  } else {
    st = write_body(pending_, {});
    pending_.clear();
  }
  if (st && mode_ == Mode::kChunked) st = session_.write_all({net::buffer("0\r\n\r\n", 5)});
  if (!st) return false;
  // A reply shorter than it announced leaves the client out of step.
  if (declared_ >= 0 && !head_ && body_allowed(status_) && written_ != declared_) return false;
  if (mode_ == Mode::kUntilClose) return false;
  return !close_after_;
}

Status ConnWriter::send_header(bool final, std::string_view extra) {
  Headers h = std::move(sent_);
  const bool allowed = body_allowed(status_);
  const size_t available = pending_.size() + extra.size();
  const bool has_te = h.has("Transfer-Encoding");
  const std::string te = h.get("Transfer-Encoding");
  // Must precede the Connection logic below, because it may set close_after_, which the header has
  // to announce.
  handle_unread_body();
  bool has_cl = h.has("Content-Length");
  // With final set and no header sent, pending_ holds the whole body, so its size is the length. A
  // HEAD reply with nothing written gets none, as the handler may have skipped the body.
  if (final && !has_te && allowed && !has_cl && (!head_ || available > 0)) {
    h.set("Content-Length", std::to_string(available));
    declared_ = static_cast<int64_t>(available);
    has_cl = true;
  }
  if (!h.has("Content-Type") && !has_te && allowed && available > 0) {
    // The sample spans both parts: 100 buffered bytes leave room for up to 412 from extra.
    std::string sample = pending_.substr(0, 512);
    if (sample.size() < 512) sample.append(extra.substr(0, 512 - sample.size()));
    h.set("Content-Type", detect_content_type(sample));
  }
  if (!h.has("Date")) h.set("Date", http_time(std::time(nullptr)));
  if (token_list_contains(h, "Connection", "close") || !keep_alive_) close_after_ = true;
  if (head_ || !allowed) {
    h.remove("Transfer-Encoding");
    mode_ = Mode::kNone;
  } else if (has_cl) {
    // A length wins over Transfer-Encoding; sending both would make the framing ambiguous.
    h.remove("Transfer-Encoding");
    mode_ = Mode::kLength;
  } else if (http11_) {
    if (has_te && iequals(te, "identity")) {
      h.remove("Transfer-Encoding");
      mode_ = Mode::kUntilClose;
      close_after_ = true;
    } else {
      h.set("Transfer-Encoding", "chunked");
      mode_ = Mode::kChunked;
    }
  } else {
    // HTTP/1.0 has no chunked coding, so closing the connection marks the end of the body.
    h.remove("Transfer-Encoding");
    mode_ = Mode::kUntilClose;
    close_after_ = true;
  }
  if (close_after_) {
    if (!token_list_contains(h, "Connection", "close")) {
      h.remove("Connection");
      if (http11_) h.set("Connection", "close");
    }
  } else if (!http11_) {
    // HTTP/1.0 closes by default, so reuse has to be announced.
    h.set("Connection", "keep-alive");
  }

  std::string text = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  text += std::to_string(status_);
  text += ' ';
  auto reason = status_text(status_);
  text += reason.empty() ? "status code " + std::to_string(status_) : std::string(reason);
  text += "\r\n";
  for (const auto& [name, value] : h.items()) {
    if (!valid_header_name(name)) continue;
    text += name;
    text += ": ";
    size_t from = text.size();
    text += value;
    // Line breaks in a value become spaces, or it could start a header line of its own. The scan
    // begins at from to spare the line ends already written.
    for (size_t i = from; i < text.size(); ++i)
      if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
    text += "\r\n";
  }
  text += "\r\n";
  header_sent_ = true;
  std::string body = std::move(pending_);
  pending_.clear();
  // An empty body must not reach the chunked branch: a chunk of size 0 would end the reply early.
  // write_body guards against the same.
  if (mode_ == Mode::kNone || (body.empty() && extra.empty())) return session_.write_all({net::buffer(text)});
  if (mode_ == Mode::kChunked) {
    std::string size = chunk_size(body.size() + extra.size());
    return session_.write_all({net::buffer(text), net::buffer(size), net::buffer(body), net::buffer(extra),
                               net::buffer("\r\n", 2)});
  }
  return session_.write_all({net::buffer(text), net::buffer(body), net::buffer(extra)});
}

Status ConnWriter::write_body(std::string_view a, std::string_view b) {
  if (mode_ == Mode::kNone || (a.empty() && b.empty())) return {};
  if (mode_ == Mode::kChunked) {
    std::string size = chunk_size(a.size() + b.size());
    return session_.write_all({net::buffer(size), net::buffer(a), net::buffer(b), net::buffer("\r\n", 2)});
  }
  return session_.write_all({net::buffer(a), net::buffer(b)});
}

std::string ConnWriter::chunk_size(size_t n) {
  char buf[24];
  // Chunk sizes are hexadecimal: 2100 bytes give "834".
  std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return buf;
}

void ConnWriter::handle_unread_body() {
  if (session_.body_done() || close_after_) return;
  // A client that awaits a go-ahead may never send its body, so the connection is closed rather
  // than drained.
  if (session_.expect_continue) {
    close_after_ = true;
    return;
  }
  char scratch[16384];
  size_t total = 0;
  // The total is tested before each read, so draining can pass 262144 bytes by up to one
  // 16384-byte buffer. A read of 0 is the end of the body and leaves the connection reusable.
  while (total <= kMaxPostHandlerRead) {
    auto n = session_.read_body(scratch, sizeof scratch);
    if (!n) {
      close_after_ = true;
      return;
    }
    if (*n == 0) return;
    total += *n;
  }
  session_.body_too_large = true;
  close_after_ = true;
}

}  // namespace base::http::detail
