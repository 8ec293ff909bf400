// fake-vault-sink: the vault's chunk routes of the fake backend, native and
// fast, for benches that must measure the client rather than the fake.
// Plain HTTP and HTTPS on loopback, one thread per connection, everything
// in memory:
//   POST /files[?chunkSize=N]   {"name","size",...} -> a file record (chunkSize default --chunk-size)
//   GET  /files/{id}            the record
//   PUT  /files/{id}/{n}        multipart/form-data chunk, the part stored as sent
//   GET  /files/{id}/{n}        the stored part
//   DELETE /files/{id}          forgets the file (DELETE /files: every file)
//   PUT/GET/DELETE /blob/{name} a raw body, for reference tools
//   POST /files/{id}/keys, POST /directories/{id}, PUT /directories/{id}/{name}
//                               accepted and answered with a fresh record,
//                               nothing kept: what a tree copy needs besides chunks
// It prints {"http": port, "https": port} on one line and ends when its
// standard input closes. HTTPS uses --cert and --key (PEM).
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace {

// Checked before each read of up to 16 KiB, so serve's buffer may pass this by one read before the
// connection is dropped.
constexpr size_t kMaxHeader = 64 * 1024;
// Bodies are kept in pieces of at most this size: below the allocator's
// largest mmap threshold, so freed memory serves the next body without
// fresh page faults (which cost more than the transfer on a busy machine).
constexpr size_t kSegment = 24 << 20;

// Body bytes left uninitialised until received: clearing them first would
// cost as much again as receiving them.
struct Piece {
  explicit Piece(size_t n) : data(new char[n]), size(n) {}
  std::unique_ptr<char[]> data;
  size_t size;
  std::string_view view() const { return {data.get(), size}; }
};
using Segments = std::vector<std::shared_ptr<const Piece>>;

// A chunk is kept as the whole multipart body received, and bounds holds the offset and length of
// the part inside it. That spares a copy of the part; both maps use the same chunk numbers and are
// written together.
struct FileRecord {
  base::json::Value info;
  std::map<int64_t, std::shared_ptr<const Piece>> chunks;  // body + part bounds below
  std::map<int64_t, std::pair<size_t, size_t>> bounds;
};

// Everything kept in memory, shared by the connection threads of both listeners. Each method holds
// mu_ only for map work: bytes are handed in and out as shared pointers, so no transfer happens
// under the lock.
class Store {
 public:
  explicit Store(int64_t chunkSize) : chunkSize_(chunkSize) {}

  base::json::Value create(const base::json::Value& spec, int64_t chunkSize) {
    std::lock_guard lock(mu_);
    std::string id = fmt::format("f{}", ++seq_);
    // Zero or less means the request named no chunk size, so the store's default applies.
    int64_t cs = chunkSize > 0 ? chunkSize : chunkSize_;
    // A missing or non-integer size counts as 0, which gives a record with 0 chunks.
    int64_t size = spec.is_object() && spec.contains("size") && spec["size"].is_number_integer()
                       ? spec["size"].get<int64_t>() : 0;
    // The chunk count rounds up: 10 MiB in chunks of 4 MiB gives 3, the last one partly filled.
    base::json::Value info = {{"id", id}, {"name", spec.is_object() ? spec.value("name", "") : ""},
                              {"owner", "sink"}, {"chunks", (size + cs - 1) / cs}, {"size", size},
                              {"chunkSize", cs}, {"mimeType", ""}, {"flags", 0}};
    files_[id].info = info;
    return info;
  }
  bool info(const std::string& id, base::json::Value& out) {
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    if (it == files_.end()) return false;
    out = it->second.info;
    return true;
  }
  bool putChunk(const std::string& id, int64_t n, std::shared_ptr<const Piece> body, size_t off, size_t len) {
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    if (it == files_.end()) return false;
    // A second PUT of the same chunk number replaces the first. A reader still sending the old
    // body holds its own reference to it.
    it->second.chunks[n] = std::move(body);
    it->second.bounds[n] = {off, len};
    return true;
  }
  // Sets part to a view into the returned Piece. The caller must keep the returned pointer for as
  // long as it uses part, because the file may be dropped or the chunk replaced once the lock is
  // released.
  std::shared_ptr<const Piece> chunk(const std::string& id, int64_t n, std::string_view& part) {
    std::lock_guard lock(mu_);
    auto it = files_.find(id);
    if (it == files_.end() || !it->second.chunks.count(n)) return nullptr;
    auto body = it->second.chunks[n];
    auto [off, len] = it->second.bounds[n];
    part = body->view().substr(off, len);
    return body;
  }
  void dropFile(const std::string& id) {
    std::lock_guard lock(mu_);
    files_.erase(id);
  }
  void dropFiles() {
    std::lock_guard lock(mu_);
    files_.clear();
  }
  std::string freshID() {
    std::lock_guard lock(mu_);
    // Shares the counter with create(), so a number is not used twice; the prefix tells these IDs
    // from file IDs.
    return fmt::format("x{}", ++seq_);
  }
  void putBlob(const std::string& name, Segments body) {
    std::lock_guard lock(mu_);
    blobs_[name] = std::move(body);
  }
  bool blob(const std::string& name, Segments& out) {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(name);
    if (it == blobs_.end()) return false;
    // Copies the list of pointers, not the bytes, so even a large blob leaves the lock quickly and
    // outlives a dropBlob during its sending.
    out = it->second;
    return true;
  }
  void dropBlob(const std::string& name) {
    std::lock_guard lock(mu_);
    blobs_.erase(name);
  }

 private:
  std::mutex mu_;
  int64_t chunkSize_;
  int64_t seq_ = 0;
  std::map<std::string, FileRecord> files_;
  std::map<std::string, Segments> blobs_;
};

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Takes over both fd and ssl; a null ssl means plain TCP, and each method branches on it.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    // SSL_set_fd leaves the socket's ownership with the caller, so freeing the SSL does not close
    // fd and the close that follows is needed.
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }
  // Some bytes (up to n), 0 at the end or on failure.
  size_t read(char* out, size_t n) {
    if (ssl_) {
      size_t got = 0;
      return SSL_read_ex(ssl_, out, n, &got) == 1 ? got : 0;
    }
    while (true) {
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return 0;
    }
  }
  // Returns true only when all of data was written; a short send just moves the view forward and
  // loops.
  bool write(std::string_view data) {
    while (!data.empty()) {
      size_t done = 0;
      if (ssl_) {
        if (SSL_write_ex(ssl_, data.data(), data.size(), &done) != 1) return false;
      } else {
        // MSG_NOSIGNAL turns a send to a peer that has gone into an error return instead of a
        // SIGPIPE, which would end the whole process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done = static_cast<size_t>(n);
      }
      data.remove_prefix(done);
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
};

bool reply(Conn& c, int status, std::string_view type, std::string_view body, std::string_view head = {}) {
  // The last "\r\n" is the blank line that ends the headers, so text given in head must be whole
  // lines, each with its own "\r\n".
  std::string h = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n", status,
                              status < 300 ? "OK" : "Error", type, body.size(), head);
  // A small body is joined to its headers and goes out in one write; for a large one the copy
  // would cost more than a second write.
  if (body.size() < 65536) return c.write(h + std::string(body));
  return c.write(h) && c.write(body);
}

bool replyJSON(Conn& c, int status, const base::json::Value& v) {
  return reply(c, status, "application/json", base::json::write(v));
}

// The part of a multipart/form-data chunk body: after the first blank line,
// before the closing boundary line.
bool partBounds(std::string_view body, size_t& off, size_t& len) {
  // For "--b\r\nX: y\r\n\r\nDATA\r\n--b--" start is 9 and end is 17, so off is 13 and len 4.
  // Searching for the end from the back keeps a "\r\n--" inside the data from cutting the part
  // short. An empty part has end equal to start + 4 and is accepted.
  auto start = body.find("\r\n\r\n");
  auto end = body.rfind("\r\n--");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + 4) return false;
  off = start + 4;
  len = end - off;
  return true;
}

// Serves requests on one connection, one after another, until the peer closes, a write fails or
// "Connection: close" was asked. A header that is too long or a malformed request line ends the
// connection without a reply. buf lives across requests because a read may bring in the start of
// the next one.
void serve(Conn& c, Store& store) {
  std::string buf;
  buf.reserve(kMaxHeader);
  char tmp[16384];
  while (true) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeader) return;
      size_t got = c.read(tmp, sizeof tmp);
      if (got == 0) return;
      buf.append(tmp, got);
    }
    // A view into buf, so buf must stay unchanged until the headers are parsed and the early body
    // bytes copied; method and target are copied out for use after that.
    std::string_view head(buf.data(), headEnd);
    auto lineEnd = head.find("\r\n");
    auto parts = base::split(head.substr(0, lineEnd), ' ');
    if (parts.size() < 3) return;
    std::string method = parts[0], target = parts[1];
    int64_t length = 0;
    bool close = false, expectContinue = false;
    // Splitting at '\n' leaves a '\r' on the lines before the last, and the value comparisons
    // below count on trim to take it off. With no header lines at all the text to split is empty.
    for (auto& line : base::split(head.substr(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2), '\n')) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = base::to_lower(base::trim(std::string_view(line).substr(0, colon)));
      std::string value(base::trim(std::string_view(line).substr(colon + 1)));
      if (name == "content-length") length = std::stoll(value);
      if (name == "connection" && base::to_lower(value) == "close") close = true;
      // Without a Content-Length to go by, the end of the body could not be found and its bytes
      // would be taken for the next request.
      if (name == "transfer-encoding") return;  // not spoken here
      if (name == "expect" && base::to_lower(value) == "100-continue") expectContinue = true;
    }
    // Has to go out before the body is read: a client that sent Expect may hold the body back
    // until it sees this.
    if (expectContinue && !c.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    // The body, in segments of their exact sizes.
    Segments segments;
    // Reading the headers may also have brought in body bytes, or even the next request. With 100
    // bytes after the headers and a length of 60, 60 are taken here and 40 stay in buf.
    size_t buffered = std::min(buf.size() - headEnd - 4, static_cast<size_t>(length));
    std::string_view early(buf.data() + headEnd + 4, buffered);
    // A 50 MiB body becomes segments of 24, 24 and 2 MiB. The second condition gives an empty body
    // one segment of size 0, so that segments.front() below always exists.
    for (size_t left = static_cast<size_t>(length); left > 0 || segments.empty();) {
      auto seg = std::make_shared<Piece>(std::min(left, kSegment));
      size_t have = std::min(early.size(), seg->size);
      if (have) std::memcpy(seg->data.get(), early.data(), have);
      early.remove_prefix(have);
      while (have < seg->size) {
        // The rest is received straight into its segment, without passing through buf.
        size_t got = c.read(seg->data.get() + have, std::min<size_t>(seg->size - have, 256 << 10));
        if (got == 0) return;
        have += got;
      }
      left -= seg->size;
      segments.push_back(std::move(seg));
    }
    // Drops this request's headers and early body bytes, leaving any bytes of the next request at
    // the front.
    buf.erase(0, headEnd + 4 + buffered);
    std::shared_ptr<const Piece> body = segments.front();

    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    // The leading '/' is cut off first, so "/files/f1/3" gives "files", "f1" and "3". The routes
    // below are told apart by the number of parts, then by name and method.
    auto segs = base::split(path.substr(1), '/');
    bool ok = true;
    if (segs.size() == 1 && segs[0] == "files" && method == "DELETE") {
      store.dropFiles();
      ok = replyJSON(c, 200, base::json::Value::object());
    } else if (segs.size() == 1 && segs[0] == "files" && method == "POST") {
      int64_t cs = 0;
      // Only a query that begins with this parameter counts, and 10 is the length of "chunkSize=".
      // Otherwise cs stays 0 and the store's default is used.
      if (query.starts_with("chunkSize=")) cs = std::stoll(query.substr(10));
      auto spec = base::json::parse(body->view());
      // A body that is not valid JSON becomes a null value, for which create() makes a record with
      // no name and size 0.
      ok = replyJSON(c, 200, store.create(spec ? *spec : base::json::Value(), cs));
    } else if (segs.size() == 2 && segs[0] == "files") {
      base::json::Value info;
      if (method == "DELETE") {
        store.dropFile(segs[1]);
        ok = replyJSON(c, 200, base::json::Value::object());
      } else if (store.info(segs[1], info)) {
        ok = replyJSON(c, 200, info);
      } else {
        ok = replyJSON(c, 404, {{"error", "not-found"}, {"message", "no such file"}});
      }
    } else if (segs.size() == 3 && segs[0] == "files" && segs[2] == "keys" && method == "POST") {
      // This route is tested ahead of the general three-part files route below, which would try to
      // read "keys" as a chunk number.
      ok = replyJSON(c, 200, {{"id", store.freshID()}, {"file", segs[1]}});
    } else if (segs.size() == 2 && segs[0] == "directories" && method == "POST") {
      ok = replyJSON(c, 200, {{"id", store.freshID()}, {"entries", base::json::Value::object()}});
    } else if (segs.size() == 3 && segs[0] == "directories" && method == "PUT") {
      // Answers with the directory ID from the path, not a new one.
      ok = replyJSON(c, 200, {{"id", segs[1]}, {"entries", base::json::Value::object()}});
    } else if (segs.size() == 3 && segs[0] == "files" && !segs[2].empty()) {
      int64_t n = std::stoll(segs[2]);
      if (method == "PUT") {
        size_t off = 0, len = 0;
        // The bounds are offsets, not a view, so they stay right when body is moved into the
        // store.
        if (!partBounds(body->view(), off, len)) {
          ok = replyJSON(c, 400, {{"error", "bad-request"}, {"message", "bad multipart body"}});
        } else if (segments.size() > 1) {
          // A stored chunk is a single Piece, so a body spread over several segments, that is one
          // above 24 MiB, is refused rather than kept in part.
          ok = replyJSON(c, 413, {{"error", "too-large"}, {"message", "chunk body too large"}});
        } else if (!store.putChunk(segs[1], n, std::move(body), off, len)) {
          ok = replyJSON(c, 404, {{"error", "not-found"}, {"message", "no such file"}});
        } else {
          ok = replyJSON(c, 200, base::json::Value::object());
        }
      } else {
        std::string_view part;
        // held keeps the bytes behind part alive while they are sent, after the store's lock is
        // gone.
        auto held = store.chunk(segs[1], n, part);
        ok = held ? reply(c, 200, "application/octet-stream", part)
                  : replyJSON(c, 404, {{"error", "not-found"}, {"message", "no such chunk"}});
      }
    } else if (segs.size() == 2 && segs[0] == "blob") {
      if (method == "PUT") {
        // Hands over all segments as they are, so a blob has no single-segment limit.
        store.putBlob(segs[1], std::move(segments));
        ok = reply(c, 200, "text/plain", "");
      } else if (method == "DELETE") {
        store.dropBlob(segs[1]);
        ok = reply(c, 200, "text/plain", "");
      } else {
        Segments blob;
        if (store.blob(segs[1], blob)) {
          // reply() takes one contiguous body, so the headers are written here by hand, with the
          // sum of the segment sizes as Content-Length.
          size_t total = 0;
          for (auto& b : blob) total += b->size;
          ok = c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: {}\r\n\r\n", total));
          // Once one write fails the remaining segments are skipped, and the false result ends the
          // connection below.
          for (auto& b : blob) ok = ok && c.write(b->view());
        } else {
          ok = reply(c, 404, "text/plain", "no such blob");
        }
      }
    } else {
      ok = replyJSON(c, 404, {{"error", "not-found"}, {"message", "no such route"}});
    }
    if (!ok || close) return;
  }
}

// Accepts on one listener until it is shut down; one joined thread per connection.
class Listener {
 public:
  // Binds and listens before it returns, so port() is valid at once and clients can connect. The
  // accept thread starts last, when the members it uses are ready. A failure to listen ends the
  // process.
  Listener(Store& store, SSL_CTX* tls) : store_(store), tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below finds out which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      std::perror("fake-vault-sink: listen");
      std::exit(1);
    }
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { run(); });
  }
  // The order matters. Shutting the listening socket down wakes the accept thread, and joining
  // that thread first means no connection can be added while the others are being stopped. Only
  // then are the open connections shut down and their threads joined.
  ~Listener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      // Shutdown, not close: a thread blocked in a read wakes up with the end of input, and its
      // Conn still closes the descriptor itself.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, since each connection thread takes mu_ to remove its descriptor and
    // would otherwise wait for it forever. With the accept thread gone, nothing else changes
    // conns_.
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stopping_) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that gave up before being accepted is no reason to stop;
        // other errors, including the one caused by the destructor's shutdown, end the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Turns off Nagle's delay, which could hold back a small write and distort a bench's
      // timings.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      // Listed before its thread starts, so the thread's own erase finds it.
      open_.push_back(fd);
      conns_.emplace_back([this, fd] {
        SSL* ssl = nullptr;
        if (tls_) {
          ssl = SSL_new(tls_);
          SSL_set_fd(ssl, fd);
        }
        {
          // The inner block makes the order certain: the lock is declared after c, so the
          // descriptor leaves open_ and the lock is released before c closes it. Otherwise the
          // destructor could shut down a number the system had already given to another socket.
          Conn c(fd, ssl);
          if (c.handshake()) serve(c, store_);
          std::lock_guard lock(mu_);
          std::erase(open_, fd);
        }
        ERR_clear_error();
      });
    }
  }

  // Not owned, like tls_: both must outlive the listener, whose connection threads use them until
  // joined.
  Store& store_;
  SSL_CTX* tls_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destroying thread sets it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;            // guarded by mu_
  std::vector<std::thread> conns_;   // guarded by mu_; joined at the end
};

}  // namespace

int main(int argc, char** argv) {
  // One arena that keeps what it frees: bodies come and go at full speed.
  mallopt(M_ARENA_MAX, 1);
  // Requests below 32 MiB come from the heap instead of a mapping of their own, which covers a 24
  // MiB segment.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Free memory at the top of the heap goes back to the system only above 1 GiB.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::string cert, key;
  int64_t chunkSize = 4 << 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i on to the option's argument; an option that comes last yields an empty string.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cert") cert = value();
    else if (a == "--key") key = value();
    else if (a == "--chunk-size") chunkSize = std::stoll(value());
    else {
      std::fprintf(stderr, "usage: fake-vault-sink --cert PEM --key PEM [--chunk-size BYTES]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  SSL_CTX* tls = nullptr;
  // Without --cert there is no HTTPS listener, and the printed https port is 0.
  if (!cert.empty()) {
    tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "fake-vault-sink: cannot load %s / %s\n", cert.c_str(), key.c_str());
      return 1;
    }
  }
  // Declared outside the block below so that it outlives both listeners. The block's end joins
  // their threads before the TLS context is freed.
  Store store(chunkSize);
  {
    Listener plain(store, nullptr);
    std::unique_ptr<Listener> secure;
    if (tls) secure = std::make_unique<Listener>(store, tls);
    std::printf("{\"http\": %u, \"https\": %u}\n", plain.port(), secure ? secure->port() : 0);
    // Stdout is fully buffered when it is a pipe, so without the flush a parent waiting for the
    // ports would see nothing.
    std::fflush(stdout);
    char c;
    // Input is read and thrown away; only its end, or a read error, lets the program go on to shut
    // down.
    while (::read(0, &c, 1) > 0) {
    }
  }
  if (tls) SSL_CTX_free(tls);
  return 0;
}
