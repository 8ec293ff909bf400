#include "ssh/sftp.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>

namespace ssh {

namespace {

enum : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_REMOVE = 13,
  FXP_RENAME = 18,
  FXP_EXTENDED = 200,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
};
constexpr uint32_t ATTR_SIZE = 0x1, ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8,
                   ATTR_EXTENDED = 0x80000000;
constexpr uint32_t kMaxPacket = 1 << 20;  // longest reply accepted

base::Error closedError() { return base::Error("connection closed"); }

void putU32(std::string& b, uint32_t v) {
  char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  b.append(c, 4);
}
void putU64(std::string& b, uint64_t v) {
  putU32(b, static_cast<uint32_t>(v >> 32));
  putU32(b, static_cast<uint32_t>(v));
}
void putString(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}
std::string pathBody(std::string_view path) {
  std::string body;
  putString(body, path);
  return body;
}
std::string renameBody(std::string_view from, std::string_view to) {
  std::string body;
  putString(body, from);
  putString(body, to);
  return body;
}

// Reads the fields of a reply; any overrun marks it bad.
struct Reader {
  std::string_view d;
  bool bad = false;
  uint32_t u32() {
    if (d.size() < 4) {
      bad = true;
      return 0;
    }
    auto* p = reinterpret_cast<const uint8_t*>(d.data());
    uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    d.remove_prefix(4);
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view str() {
    uint32_t n = u32();
    if (bad || d.size() < n) {
      bad = true;
      return {};
    }
    auto s = d.substr(0, n);
    d.remove_prefix(n);
    return s;
  }
  FileAttrs attrs() {
    FileAttrs a;
    uint32_t flags = u32();
    if (flags & ATTR_SIZE) {
      a.hasSize = true;
      a.size = u64();
    }
    if (flags & ATTR_UIDGID) (void)u64();
    if (flags & ATTR_PERMISSIONS) {
      a.hasPermissions = true;
      a.permissions = u32();
    }
    if (flags & ATTR_ACMODTIME) {
      a.hasTimes = true;
      (void)u32();
      a.mtime = u32();
    }
    if (flags & ATTR_EXTENDED) {
      uint32_t n = u32();
      for (uint32_t i = 0; i < n && !bad; ++i) {
        (void)str();
        (void)str();
      }
    }
    return a;
  }
};

const char* statusName(uint32_t code) {
  switch (code) {
    case 0: return "SSH_FX_OK";
    case 1: return "SSH_FX_EOF";
    case 2: return "SSH_FX_NO_SUCH_FILE";
    case 3: return "SSH_FX_PERMISSION_DENIED";
    case 4: return "SSH_FX_FAILURE";
    case 5: return "SSH_FX_BAD_MESSAGE";
    case 6: return "SSH_FX_NO_CONNECTION";
    case 7: return "SSH_FX_CONNECTION_LOST";
    case 8: return "SSH_FX_OP_UNSUPPORTED";
    default: return "SSH_FX_UNKNOWN";
  }
}

base::Error statusError(uint32_t code, std::string_view message) {
  if (code == kFxNoSuchFile)
    return base::Error("file does not exist").with_detail(std::make_shared<SFTPStatus>(code));
  if (code == kFxPermissionDenied) return PermissionDenied();
  return base::Error("sftp: \"" + std::string(message) + "\" (" + statusName(code) + ")")
      .with_detail(std::make_shared<SFTPStatus>(code));
}

struct Reply {
  uint8_t type = 0;
  std::string body;  // after the request ID
};

}  // namespace

base::Error PermissionDenied() {
  return base::Error("permission denied").with_detail(std::make_shared<SFTPStatus>(kFxPermissionDenied));
}
bool IsNotExist(const base::Error& e) {
  auto* s = e.find<SFTPStatus>();
  return s && s->code == kFxNoSuchFile;
}
bool IsPermission(const base::Error& e) {
  auto* s = e.find<SFTPStatus>();
  return s && s->code == kFxPermissionDenied;
}

// The channel, the pending requests, and the reply parser.
class SFTPConn final : public ChannelSink {
 public:
  using Future = std::future<base::Result<Reply>>;

  SFTPConn(SFTPOptions o) : opts(o) {}
  ~SFTPConn() override { shutdown(); }

  // Sends one request; the future gives its reply.
  Future request(uint8_t type, const std::string& body) {
    std::promise<base::Result<Reply>> p;
    auto f = p.get_future();
    uint32_t id;
    {
      std::lock_guard lock(mu_);
      if (ended_) {
        p.set_value(base::fail(endError()));
        return f;
      }
      id = nextID_++;
      pending_.emplace(id, std::move(p));
    }
    std::string pkt;
    pkt.reserve(body.size() + 9);
    putU32(pkt, static_cast<uint32_t>(body.size() + 5));
    pkt.push_back(static_cast<char>(type));
    putU32(pkt, id);
    pkt.append(body);
    auto w = channel->Write({reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size()});
    if (!w) fail(id, w.error());
    return f;
  }
  base::Result<Reply> call(uint8_t type, const std::string& body) {
    auto f = request(type, body);
    return await(f);
  }

  // The reply, or the time-out's failure, which ends every other request too.
  base::Result<Reply> await(Future& f) {
    if (f.wait_for(opts.requestTimeout) != std::future_status::ready) endAll(timeoutText());
    return f.get();
  }

  // A reply that must be a status: OK is success.
  static base::Status expectOK(base::Result<Reply> r) {
    if (!r) return base::fail(std::move(r.error()));
    if (r->type != FXP_STATUS) return base::fail("sftp: unexpected reply type " + std::to_string(r->type));
    Reader rd{r->body};
    uint32_t code = rd.u32();
    if (code == 0) return {};
    return base::fail(statusError(code, rd.str()));
  }
  static base::Error replyError(const Reply& r) {
    if (r.type == FXP_STATUS) {
      Reader rd{r.body};
      uint32_t code = rd.u32();
      return statusError(code, rd.str());
    }
    return base::Error("sftp: unexpected reply type " + std::to_string(r.type));
  }

  base::Status start(Session& s) {
    TRY_ASSIGN(channel, s.OpenSubsystem("sftp", this));
    std::string init;
    putU32(init, 5);
    init.push_back(static_cast<char>(FXP_INIT));
    putU32(init, 3);
    TRY(channel->Write({reinterpret_cast<const uint8_t*>(init.data()), init.size()}));
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, opts.startTimeout, [&] { return versioned_ || ended_; }))
      return base::fail("sftp: no version reply from the server");
    if (!versioned_) return base::fail(endError());
    return {};
  }

  void shutdown() {
    if (channel) (void)channel->Close();
    std::unique_lock lock(mu_);
    if (!channel) return;
    cv_.wait(lock, [&] { return channelEnded_; });
  }

  void markClosed() {
    std::lock_guard lock(mu_);
    if (!ended_) {
      ended_ = true;
      endText_ = closedError().text();
    }
  }

  void OnData(std::string_view data) override {
    in_.append(data);
    size_t off = 0;
    while (in_.size() - off >= 4) {
      Reader rd{std::string_view(in_).substr(off)};
      uint32_t len = rd.u32();
      if (len < 1 || len > kMaxPacket) {
        endAll("sftp: bad packet length " + std::to_string(len));
        in_.clear();
        return;
      }
      if (in_.size() - off - 4 < len) break;
      std::string_view pkt(in_.data() + off + 4, len);
      off += 4 + len;
      uint8_t type = static_cast<uint8_t>(pkt[0]);
      if (type == FXP_VERSION) {
        std::lock_guard lock(mu_);
        versioned_ = true;
        cv_.notify_all();
        continue;
      }
      if (len < 5) continue;
      Reader idr{pkt.substr(1, 4)};
      uint32_t id = idr.u32();
      if (auto p = take(id)) p->set_value(Reply{type, std::string(pkt.substr(5))});
    }
    in_.erase(0, off);
  }

  void OnEnd(const base::Error& error) override {
    endAll(error.text().empty() ? closedError().text() : error.text());
    std::lock_guard lock(mu_);
    channelEnded_ = true;
    cv_.notify_all();
  }

  SFTPOptions opts;
  std::unique_ptr<Channel> channel;

 private:
  std::string timeoutText() const {
    auto ms = opts.requestTimeout.count();
    return "sftp: no reply from the server within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
  }
  base::Error endError() const { return base::Error(endText_.empty() ? closedError().text() : endText_); }
  std::optional<std::promise<base::Result<Reply>>> take(uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    auto p = std::move(it->second);
    pending_.erase(it);
    return p;
  }
  void fail(uint32_t id, const base::Error& e) {
    if (auto p = take(id)) p->set_value(base::fail(e));
  }
  void endAll(const std::string& why) {
    std::map<uint32_t, std::promise<base::Result<Reply>>> left;
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        ended_ = true;
        endText_ = why;
      }
      left.swap(pending_);
      cv_.notify_all();
    }
    for (auto& [id, p] : left) p.set_value(base::fail(endError()));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::promise<base::Result<Reply>>> pending_;
  uint32_t nextID_ = 1;
  bool versioned_ = false;
  bool ended_ = false;
  bool channelEnded_ = false;
  std::string endText_;
  std::string in_;  // owner thread only
};

base::Result<std::unique_ptr<SFTPClient>> SFTPClient::Start(Session& session, SFTPOptions opts) {
  auto conn = std::make_shared<SFTPConn>(opts);
  TRY(conn->start(session));
  return std::unique_ptr<SFTPClient>(new SFTPClient(std::move(conn)));
}

SFTPClient::~SFTPClient() { (void)Close(); }

base::Status SFTPClient::Close() {
  conn_->markClosed();
  conn_->shutdown();
  return {};
}

namespace {
base::Result<FileAttrs> attrsOf(base::Result<Reply> r, const std::string& path) {
  if (!r) return base::fail(std::move(r.error()));
  if (r->type != FXP_ATTRS) return base::fail(SFTPConn::replyError(*r));
  Reader rd{r->body};
  FileAttrs a = rd.attrs();
  if (rd.bad) return base::fail("sftp: malformed attributes");
  auto slash = path.find_last_of('/');
  a.name = slash == std::string::npos ? path : path.substr(slash + 1);
  return a;
}

base::Result<std::string> handleOf(base::Result<Reply> r) {
  if (!r) return base::fail(std::move(r.error()));
  if (r->type != FXP_HANDLE) return base::fail(SFTPConn::replyError(*r));
  Reader rd{r->body};
  std::string h(rd.str());
  if (rd.bad) return base::fail("sftp: malformed handle");
  return h;
}

std::string openBody(std::string_view path, uint32_t flags) {
  std::string body;
  putString(body, path);
  putU32(body, flags);
  putU32(body, 0);  // no attributes: the server's default mode
  return body;
}
}  // namespace

base::Result<FileAttrs> SFTPClient::Lstat(const std::string& path) {
  return attrsOf(conn_->call(FXP_LSTAT, pathBody(path)), path);
}

base::Result<std::vector<FileAttrs>> SFTPClient::ReadDir(const std::string& path) {
  TRY_ASSIGN(std::string handle, handleOf(conn_->call(FXP_OPENDIR, pathBody(path))));
  std::string hb;
  putString(hb, handle);
  std::vector<FileAttrs> out;
  base::Status failed;
  for (;;) {
    auto r = conn_->call(FXP_READDIR, hb);
    if (!r) {
      failed = base::fail(std::move(r.error()));
      break;
    }
    if (r->type == FXP_STATUS) {
      Reader rd{r->body};
      if (rd.u32() != kFxEOF) failed = base::fail(SFTPConn::replyError(*r));
      break;
    }
    if (r->type != FXP_NAME) {
      failed = base::fail(SFTPConn::replyError(*r));
      break;
    }
    Reader rd{r->body};
    uint32_t n = rd.u32();
    for (uint32_t i = 0; i < n && !rd.bad; ++i) {
      std::string name(rd.str());
      (void)rd.str();  // the long form
      FileAttrs a = rd.attrs();
      a.name = std::move(name);
      if (a.name != "." && a.name != "..") out.push_back(std::move(a));
    }
    if (rd.bad) {
      failed = base::fail("sftp: malformed directory listing");
      break;
    }
  }
  auto closed = SFTPConn::expectOK(conn_->call(FXP_CLOSE, hb));
  if (!failed) return base::fail(std::move(failed.error()));
  if (!closed) return base::fail(std::move(closed.error()));
  return out;
}

base::Result<std::unique_ptr<SFTPFile>> SFTPClient::Open(const std::string& path, uint32_t flags) {
  TRY_ASSIGN(std::string handle, handleOf(conn_->call(FXP_OPEN, openBody(path, flags))));
  return std::make_unique<SFTPFile>(conn_, std::move(handle));
}

std::pair<base::Result<FileAttrs>, base::Result<std::unique_ptr<SFTPFile>>> SFTPClient::LstatAndOpen(
    const std::string& statPath, const std::string& openPath, uint32_t flags) {
  auto stat = conn_->request(FXP_LSTAT, pathBody(statPath));
  auto open = conn_->request(FXP_OPEN, openBody(openPath, flags));
  auto attrs = attrsOf(conn_->await(stat), statPath);
  auto handle = handleOf(conn_->await(open));
  if (!handle) return {std::move(attrs), base::fail(std::move(handle.error()))};
  return {std::move(attrs), std::make_unique<SFTPFile>(conn_, std::move(*handle))};
}

base::Status SFTPClient::Rename(const std::string& from, const std::string& to, bool replace) {
  auto plain = [&](const std::string& a, const std::string& b) {
    return SFTPConn::expectOK(conn_->call(FXP_RENAME, renameBody(a, b)));
  };
  if (!replace) return plain(from, to);
  std::string body;
  putString(body, "posix-rename@openssh.com");
  putString(body, from);
  putString(body, to);
  auto st = SFTPConn::expectOK(conn_->call(FXP_EXTENDED, body));
  auto* status = st ? nullptr : st.error().find<SFTPStatus>();
  if (!status || status->code != kFxOpUnsupported) return st;
  // Without the one-step form the old file is moved aside first and put
  // back when the new one cannot take its place: it is never lost.
  std::string aside = from + ".replaced";
  auto moved = plain(to, aside);
  if (!moved && !IsNotExist(moved.error())) return moved;
  auto placed = plain(from, to);
  if (!placed) {
    if (moved) (void)plain(aside, to);
    return placed;
  }
  if (moved) (void)Remove(aside);
  return {};
}

base::Status SFTPClient::Remove(const std::string& path) {
  return SFTPConn::expectOK(conn_->call(FXP_REMOVE, pathBody(path)));
}

struct SFTPFile::Pipeline {
  struct Req {
    uint64_t offset;
    uint32_t len;
    SFTPConn::Future reply;
  };
  // Reading. The read-ahead starts small and doubles with every full
  // reply, so a small file costs a request or two rather than a whole
  // window of replies at its end.
  std::deque<Req> reads;
  size_t readWindow = 2;
  uint64_t nextOffset = 0;
  bool eof = false;
  std::string data;
  size_t dataPos = 0;
  // Writing.
  std::deque<SFTPConn::Future> writes;
  std::string chunk;
  uint64_t writeOffset = 0;
  base::Status firstFailure;
};

SFTPFile::SFTPFile(std::shared_ptr<SFTPConn> conn, std::string handle)
    : conn_(std::move(conn)), handle_(std::move(handle)), p_(std::make_unique<Pipeline>()) {}

SFTPFile::~SFTPFile() { (void)Close(); }

base::Result<size_t> SFTPFile::Read(std::span<uint8_t> buf) {
  if (closed_) return base::fail(closedError());
  auto& p = *p_;
  auto sendRead = [&](uint64_t offset, uint32_t len) {
    std::string body;
    putString(body, handle_);
    putU64(body, offset);
    putU32(body, len);
    return Pipeline::Req{offset, len, conn_->request(FXP_READ, body)};
  };
  while (p.dataPos == p.data.size()) {
    if (p.eof && p.reads.empty()) return size_t{0};
    while (!p.eof && p.reads.size() < std::min(p.readWindow, conn_->opts.maxInFlight)) {
      p.reads.push_back(sendRead(p.nextOffset, conn_->opts.packetSize));
      p.nextOffset += conn_->opts.packetSize;
    }
    Pipeline::Req req = std::move(p.reads.front());
    p.reads.pop_front();
    auto r = conn_->await(req.reply);
    if (!r) return base::fail(std::move(r.error()));
    if (r->type == FXP_STATUS) {
      Reader rd{r->body};
      if (rd.u32() != kFxEOF) return base::fail(SFTPConn::replyError(*r));
      // The file ends here: later replies are all EOF too.
      p.eof = true;
      p.reads.clear();
      continue;
    }
    if (r->type != FXP_DATA) return base::fail(SFTPConn::replyError(*r));
    Reader rd{r->body};
    std::string_view got = rd.str();
    if (rd.bad || got.size() > req.len) return base::fail("sftp: malformed data reply");
    if (got.size() < req.len && !got.empty())  // a short read: ask again for the rest, before the others
      p.reads.push_front(sendRead(req.offset + got.size(), static_cast<uint32_t>(req.len - got.size())));
    else if (got.size() == req.len && p.readWindow < conn_->opts.maxInFlight)
      p.readWindow *= 2;
    p.data.assign(got);
    p.dataPos = 0;
  }
  size_t n = std::min(buf.size(), p.data.size() - p.dataPos);
  std::copy_n(p.data.data() + p.dataPos, n, buf.data());
  p.dataPos += n;
  return n;
}

namespace {
void settle(SFTPConn& conn, std::deque<SFTPConn::Future>& writes, base::Status& firstFailure) {
  auto st = SFTPConn::expectOK(conn.await(writes.front()));
  writes.pop_front();
  if (!st && firstFailure) firstFailure = std::move(st);
}
}  // namespace

base::Status SFTPFile::Write(std::span<const uint8_t> data) {
  if (closed_) return base::fail(closedError());
  auto& p = *p_;
  const size_t size = conn_->opts.packetSize;
  while (!data.empty()) {
    if (!p.firstFailure) return p.firstFailure;
    size_t n = std::min(size - p.chunk.size(), data.size());
    p.chunk.append(reinterpret_cast<const char*>(data.data()), n);
    data = data.subspan(n);
    if (p.chunk.size() < size) break;
    while (p.writes.size() >= conn_->opts.maxInFlight) settle(*conn_, p.writes, p.firstFailure);
    sendChunk();
  }
  return p.firstFailure;
}

void SFTPFile::sendChunk() {
  auto& p = *p_;
  std::string body;
  body.reserve(p.chunk.size() + 32);
  putString(body, handle_);
  putU64(body, p.writeOffset);
  putString(body, p.chunk);
  p.writeOffset += p.chunk.size();
  p.chunk.clear();
  p.writes.push_back(conn_->request(FXP_WRITE, body));
}

base::Status SFTPFile::Close() { return closeThen(nullptr); }

base::Status SFTPFile::CloseAndRename(const std::string& from, const std::string& to) {
  if (closed_) return base::fail(closedError());
  std::optional<SFTPConn::Future> renaming;
  auto closed = closeThen([&] { renaming = conn_->request(FXP_RENAME, renameBody(from, to)); });
  auto renamed = SFTPConn::expectOK(conn_->await(*renaming));
  if (!closed) {
    if (renamed) (void)SFTPConn::expectOK(conn_->call(FXP_REMOVE, pathBody(to)));
    return closed;
  }
  // A server may refuse to move an open file; it is closed now.
  if (!renamed && !IsNotExist(renamed.error()) && !IsPermission(renamed.error()))
    renamed = SFTPConn::expectOK(conn_->call(FXP_RENAME, renameBody(from, to)));
  return renamed;
}

base::Status SFTPFile::closeThen(const std::function<void()>& behind) {
  if (closed_) return {};
  closed_ = true;
  auto& p = *p_;
  if (!p.chunk.empty() && p.firstFailure) sendChunk();
  // Replies to reads still in flight are dropped with their futures.
  p.reads.clear();
  // The server handles one handle's requests in order, so the close goes
  // out behind the writes instead of a round trip after them.
  std::string hb;
  putString(hb, handle_);
  auto closing = conn_->request(FXP_CLOSE, hb);
  if (behind) behind();
  while (!p.writes.empty()) settle(*conn_, p.writes, p.firstFailure);
  auto closed = SFTPConn::expectOK(conn_->await(closing));
  if (!p.firstFailure) return p.firstFailure;
  return closed;
}

}  // namespace ssh
