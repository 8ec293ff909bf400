// Serving a running application's bundle files on loopback: requests per
// second and bytes per second, over 1 and 16 keep-alive connections, for a
// small file and for one 5 MB file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/http.h"
#include "signer/zip_writer.h"
#include "zipfs/archive.h"
#include "zipfs/file_server.h"
#include "zipfs/zipfs.h"

namespace {

struct Fixture {
  std::unique_ptr<base::http::Listener> listener;
  std::unique_ptr<base::http::Server> server;
  std::thread thread;

  Fixture() {
    std::string big(5 * 1000 * 1000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    auto zip = signer::zipFiles({{.name = "index.html", .data = "<html>app</html>"},
                                 {.name = "main.0123abcd.js", .data = std::string(2048, 'x')},
                                 {.name = "big.bin", .data = big, .deflate = false}});
    auto data = std::make_shared<const std::string>(std::move(zip.value()));
    auto fs = zipfs::OpenZipFSReader("bench", zipfs::bytes_reader(data)).value();
    listener = base::http::Listener::listen("127.0.0.1", 0).value();
    server = std::make_unique<base::http::Server>(zipfs::FileServer(fs));
    thread = std::thread([this] { (void)server->serve(*listener); });
  }
  ~Fixture() {
    server->close();
    thread.join();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// A minimal keep-alive client: sends GETs and reads replies by Content-Length.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~Connection() { ::close(fd_); }

  // Returns the body size of one GET.
  size_t get(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
    std::string head;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto pos = head.find("Content-Length: ");
    if (pos == std::string::npos) std::abort();
    size_t length = std::stoul(head.substr(pos + 16));
    while (buf_.size() < length) fill();
    buf_.erase(0, length);
    return length;
  }

 private:
  void fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) std::abort();
    buf_.append(chunk, static_cast<size_t>(n));
  }
  int fd_;
  std::string buf_;
};

void Serve(benchmark::State& state, const std::string& path) {
  thread_local std::unique_ptr<Connection> conn;
  if (!conn) conn = std::make_unique<Connection>(fixture().listener->port());
  size_t bytes = 0;
  for (auto _ : state) bytes += conn->get(path);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}

void BM_SmallFile(benchmark::State& state) { Serve(state, "/main.0123abcd.js"); }
void BM_FiveMegabyteFile(benchmark::State& state) { Serve(state, "/big.bin"); }

BENCHMARK(BM_SmallFile)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_FiveMegabyteFile)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
