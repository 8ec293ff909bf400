// One connection: reads requests, runs the handler, keeps the connection
// alive or ends it.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "base/http_server_internal.h"
#include "base/log.h"
#include "base/text.h"

namespace base::http::detail {

namespace {

std::optional<Clock::time_point> deadline_after(Clock::time_point from, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return from + limit;
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A request that breaks HTTP's syntax, as opposed to a connection that ended.
bool malformed(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

Status Session::write_all(std::initializer_list<net::const_buffer> buffers) {
  if (broken_) return fail("http: write on a broken connection");
  beast::error_code ec;
  net::write(sock_, buffers, ec);
  if (ec) {
    broken_ = true;
    return fail("write tcp " + remote_ + ": " + ec.message());
  }
  return {};
}

void Session::send_continue() {
  if (!expect_continue || continue_sent || (writer_ && writer_->header_sent())) return;
  continue_sent = true;
  (void)write_all({net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25)});
}

Result<size_t> Session::read_body(char* buffer, size_t size) {
  if (body_too_large) return fail(body_too_large_error());
  if (body_error) return fail(*body_error);
  if (body_done()) return size_t{0};
  if (size == 0) return size_t{0};
  const uint64_t limit = body_ ? body_->limit() : 0;
  if (limit > 0) {
    // A declared length past the limit is refused before the client is
    // told to go on; a chunked body is read up to one byte past it.
    auto declared = parser_->content_length();
    if ((declared && *declared > limit) || body_read_ > limit) {
      body_too_large = true;
      return fail(body_too_large_error());
    }
    size = static_cast<size_t>(std::min<uint64_t>(size, limit - body_read_ + 1));
  }
  send_continue();
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buffer;
    body.size = size;
    body.more = true;
    beast::error_code ec = srv_.timed(*conn_, srv_.options.body_read_timeout, [&] {
      beast::error_code e;
      try {
        bhttp::read_some(sock_, buf_, *parser_, e);
      } catch (const std::exception&) {
        e = bhttp::error::bad_field;  // a trailer field past what Beast can hold
      }
      return e;
    });
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = size - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      body_error = Error(ec == bhttp::error::partial_message || ec == net::error::eof ? "unexpected EOF"
                                                                                       : ec.message());
      // A body that breaks the framing is the client's fault: answer it
      // here, as the handler's reply can no longer be framed after it.
      if (malformed(ec) && !(writer_ && writer_->header_sent()))
        write_error_reply("400 Bad Request", "400 Bad Request");
      broken_ = true;
      return fail(*body_error);
    }
    body_read_ += got;
    if (limit > 0 && body_read_ > limit) {
      body_too_large = true;
      return fail(body_too_large_error());
    }
    if (parser_->is_done()) srv_.set_watch(*conn_, true);
    if (got > 0 || parser_->is_done()) return got;
  }
}

Result<std::unique_ptr<WebSocket>> Session::take_over(const Request& r) {
  TRY(check_upgrade(*writer_, r));
  srv_.set_watch(*conn_, false);
  bhttp::request<bhttp::empty_body> req(parser_->get().base());
  beast::error_code ec;
  int family = sock_.local_endpoint(ec).protocol() == tcp::v6() ? AF_INET6 : AF_INET;
  int fd = sock_.release(ec);
  if (ec) {
    plain_error(*writer_, status_text(500), 500);
    return fail("websocket: " + ec.message());
  }
  taken_over_ = true;
  {
    MutexLock lock(srv_.mu);
    auto& list = srv_.taken_over;
    list.erase(std::remove_if(list.begin(), list.end(), [](auto& w) { return w.expired(); }), list.end());
    list.push_back(conn_->guard);
  }
  return accept_websocket(conn_->guard, fd, family, req);
}

void Session::write_error_reply(std::string_view status_line, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text += status_line;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += body;
  (void)write_all({net::buffer(text)});
}

void Session::run() {
  const auto& options = srv_.options;
  const auto started = Clock::now();
  bool first = true;
  for (;;) {
    if (buf_.size() == 0) {
      // A new connection waits for its first byte within the first-byte and
      // header time-outs, a kept-alive one for its next request within the
      // idle time-out. Meanwhile the server may evict it (for room at the
      // cap), which shuts the socket down.
      std::optional<Clock::time_point> until;
      if (first) {
        until = earliest(deadline_after(started, options.first_byte_timeout),
                         deadline_after(started, options.header_timeout));
      } else {
        conn_->start_waiting();
        until = deadline_after(Clock::now(), options.idle_timeout);
      }
      beast::error_code ec;
      size_t n = srv_.timed_until(*conn_, until, [&] { return sock_.read_some(buf_.prepare(4096), ec); });
      if (ec || n == 0) break;
      buf_.commit(n);
    }
    if (!conn_->start_request()) break;
    // The header time-out runs from the connection's start for its first
    // request, from the first byte for later ones.
    auto header_until = deadline_after(first ? started : Clock::now(), options.header_timeout);
    first = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(options.max_header_bytes, UINT32_MAX)));
    // Unlimited here: the limit is the request body's (read_body), which
    // its handler may change. boost::none trips a comparison bug of Beast 1.74.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec = srv_.timed_until(*conn_, header_until, [&] {
      beast::error_code e;
      try {
        bhttp::read_header(sock_, buf_, *parser_, e);
      } catch (const std::length_error&) {
        e = bhttp::error::header_limit;  // a field name or value past what Beast can hold
      } catch (const std::exception&) {
        e = bhttp::error::bad_field;
      }
      return e;
    });
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        write_error_reply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else if (malformed(ec)) {
        write_error_reply("400 Bad Request", "400 Bad Request");
      }
      break;  // time-outs and broken connections end without a reply
    }
    if (!serve_one()) break;
  }
  parser_.reset();
  if (taken_over_) return;
  int pending_input = 0;
  if (!linger_) ::ioctl(sock_.native_handle(), FIONREAD, &pending_input);
  if (linger_ || pending_input > 0) {
    // The client may still be sending a body we did not read; closing now
    // would reset the connection and could destroy the reply before the
    // client reads it. Half-close and discard for a short while first.
    int fd = sock_.native_handle();
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(500);
    char scratch[16384];
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      if (::recv(fd, scratch, sizeof scratch, 0) <= 0) break;
    }
  }
  conn_->guard->close([&] {
    beast::error_code ec;
    sock_.close(ec);
  });
}

bool Session::serve_one() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.remote_addr = remote_;
  if (msg.version() != 10 && msg.version() != 11) {
    write_error_reply("505 HTTP Version Not Supported", "unsupported protocol version");
    return false;
  }
  int hosts = 0;
  for (const auto& f : msg) {
    std::string name(f.name_string());
    if (iequals(name, "Host")) {
      ++hosts;
      req.host = std::string(f.value());
    }
    req.headers.add(std::move(name), std::string(f.value()));
  }
  if (hosts > 1) {
    write_error_reply("400 Bad Request", "400 Bad Request: too many Host headers");
    return false;
  }
  if (hosts == 0 && msg.version() == 11) {
    write_error_reply("400 Bad Request", "400 Bad Request: missing required Host header");
    return false;
  }
  std::string_view target = req.target;
  if (target.starts_with('/')) {
    target = target.substr(0, target.find('#'));
    auto q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    auto path = unescape(req.raw_path, false);
    if (!path) {
      write_error_reply("400 Bad Request", "400 Bad Request");
      return false;
    }
    req.path = std::move(*path);
  } else if (target == "*" && req.method == "OPTIONS") {
    req.path = req.raw_path = "*";
  } else {
    auto url = parse_url(target);
    if (!url || url->host.empty()) {
      write_error_reply("400 Bad Request", "400 Bad Request");
      return false;
    }
    req.host = url->host_port();
    req.raw_path = url->raw_path.empty() ? "/" : url->raw_path;
    req.path = url->raw_path.empty() ? "/" : url->path;
    req.raw_query = url->raw_query;
  }
  auto expect = req.headers.get("Expect");
  expect_continue = false;
  continue_sent = false;
  body_too_large = false;
  body_error.reset();
  if (!expect.empty()) {
    if (!iequals(expect, "100-continue")) {
      write_error_reply("417 Expectation Failed", "");
      return false;
    }
    expect_continue = msg.version() == 11 && !parser_->is_done();
  }
  if (auto cl = parser_->content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = parser_->chunked() ? -1 : 0;
  }
  std::shared_ptr<ConnBody> body;
  body_.reset();
  body_read_ = 0;
  if (!parser_->is_done()) {
    body = std::make_shared<ConnBody>(this);
    body->set_limit(srv_.options.max_body_bytes);
    body_ = body;
    req.body = body;
  } else {
    srv_.set_watch(*conn_, true);
  }
  req.context = Context::with_cancel(conn_->ctx);

  ConnWriter writer(*this, req, msg.keep_alive());
  writer_ = &writer;
  bool crashed = false;
  try {
    srv_.handler(writer, req);
  } catch (const std::exception& e) {
    log::printf("http: panic serving {}: {}", remote_, e.what());
    crashed = true;
  } catch (...) {
    log::printf("http: panic serving {}: unknown exception", remote_);
    crashed = true;
  }
  srv_.set_watch(*conn_, false);
  if (body) body->detach();
  req.context.cancel();
  bool keep = !crashed && !taken_over_ && writer.finish() && !broken_;
  writer_ = nullptr;
  if (!body_done() && !broken_ && !taken_over_) linger_ = true;
  return keep && body_done();
}

}  // namespace base::http::detail
