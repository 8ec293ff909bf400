// The agent's secure channel on loopback: sealed request/reply round trips
// and sealed bulk transfer on a stream, with 1 KiB and 1 MiB payloads.
//
// One server (the real HTTP server, WebSocket and SecureConn) and one
// connected peer are set up once; each benchmark reuses them.
//
// After the runs it measures its references on the same machine: a plain
// TCP ping-pong of the same sizes and AES-256-GCM sealing on one core (as
// `openssl speed -evp aes-256-gcm` does, 16 KiB blocks), and prints the
// table rows of scripts/bench.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "bench_rows.h"
#include "platform/system/allocator.h"

#include "base/http.h"
#include "base/websocket.h"
#include "vmcontrol/channel_peer.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/connection/secureconn/secureconn.h"

namespace {

using namespace vmcontrol;
namespace crypto = agentcore::util::crypto;
namespace sc = connection::secureconn;

// "bench:echo" replies its payload (bytes); "bench:stream" {size, count}
// writes count data chunks of size bytes on a write-only stream.
struct StreamAsk {
  uint64_t size = 0;
  uint64_t count = 0;
};
ZR_JSON_FIELDS(StreamAsk, ZR_FIELD(size, "size"), ZR_FIELD(count, "count"))

class BenchHandler : public connection::Handler {
 public:
  void Handle(connection::Request r) override {
    if (r.Type.Target == "echo") {
      base::Bytes payload;
      r.ExtractAndProceed(payload, agentcore::permissions::PermNone,
                          [&]() -> base::Result<base::Bytes> { return std::move(payload); });
    } else if (r.Type.Target == "stream") {
      StreamAsk ask;
      r.ExtractAndProceed(ask, agentcore::permissions::PermNone, [&]() -> base::Result<uint64_t> {
        TRY_ASSIGN(auto stream, r.MakeStream(agentcore::connection::StreamWriteOnly));
        std::string chunk = base::msgpack::encode(base::Bytes(ask.size, 0x5a));
        for (uint64_t i = 0; i < ask.count; ++i) TRY(stream->Writer().WriteText(chunk));
        TRY(stream->CloseWrite());
        return ask.count;
      });
    } else {
      r.Error(connection::BadRequestType(r.Type));
    }
  }
  std::vector<std::string> Methods() override { return {"echo", "stream"}; }
};

struct Fixture {
  crypto::PrivateKey server_key, owner_key;
  agentcore::connection::UserInfo owner;
  std::unique_ptr<base::http::Listener> listener;
  std::unique_ptr<base::http::Server> server;
  std::thread serving;
  std::unique_ptr<testing::ChannelPeer> peer;
  uint32_t next_id = 1;

  Fixture() {
    server_key = *crypto::GenerateRSAKey(2048);
    owner_key = *crypto::GenerateRSAKey(2048);
    owner.ID = "owner";
    owner.PublicKeyDER = *crypto::KeyToDER(*owner_key.Public());
    owner.Permissions = agentcore::permissions::Permission(286);
    owner.Role = agentcore::permissions::RoleManager;
    sc::HandlerTable handlers{{"bench", std::make_shared<BenchHandler>()}};
    server = std::make_unique<base::http::Server>([this, handlers](base::http::ResponseWriter& w,
                                                                   base::http::Request& r) {
      auto ws = w.upgrade_websocket(r);
      if (!ws) return;
      auto socket = sc::WrapWebSocket(std::move(*ws));
      auto conn = sc::NewSecureConnServer(socket, 1, server_key, 100000, "backend.invalid", owner, nullptr,
                                          handlers, {}, {}, nullptr);
      if (conn) (void)(*conn)->Serve();
      (void)socket->Close();
    });
    listener = std::move(*base::http::Listener::listen("127.0.0.1", 0));
    serving = std::thread([this] { (void)server->serve(*listener); });
    std::string url = "ws://127.0.0.1:" + std::to_string(listener->port()) + "/proxy/vm/ws";
    auto ws = base::http::dial_websocket(url, {});
    if (!ws) {
      std::fprintf(stderr, "dial: %s\n", ws.error().text().c_str());
      std::abort();
    }
    auto client = testing::ClientHandshake(sc::WrapWebSocket(std::move(*ws)), "owner", owner_key,
                                           *server_key.Public());
    if (!client) {
      std::fprintf(stderr, "handshake: %s\n", client.error().text().c_str());
      std::abort();
    }
    peer = std::make_unique<testing::ChannelPeer>(std::move(*client));
  }

  ~Fixture() {
    (void)peer->socket().Close();
    server->close();
    if (serving.joinable()) serving.join();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // kept for the whole run
  return *f;
}

connection::Request make_request(uint32_t id, const char* type, std::string payload) {
  connection::Request r;
  r.ID = id;
  r.Type = *connection::NamespacedType::Parse(type);
  r.Payload = base::as_bytes(payload);
  return r;
}

void BM_SealedRoundTrip(benchmark::State& state) {
  Fixture& f = fixture();
  const size_t size = static_cast<size_t>(state.range(0));
  std::string payload = base::msgpack::encode(base::Bytes(size, 0xa5));
  const connection::NamespacedType echo{"bench", "echo"};
  for (auto _ : state) {
    uint32_t id = f.next_id++;
    // As a peer sends it: the payload encoded into the request once.
    if (!f.peer->SendRecord(sc::requestTag, connection::EncodeRequestRecord(id, echo, payload))) {
      state.SkipWithError("send failed");
      break;
    }
    auto reply = f.peer->NextReply();
    if (!reply || reply->IsError || reply->RequestID != id) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());  // round trips
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * size));
}
// The machine is shared: each case runs three times and its row gives the median.
BENCHMARK(BM_SealedRoundTrip)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Repetitions(3);

void BM_SealedBulk(benchmark::State& state) {
  Fixture& f = fixture();
  const size_t size = static_cast<size_t>(state.range(0));
  uint32_t id = f.next_id++;
  StreamAsk ask{size, static_cast<uint64_t>(state.max_iterations)};
  if (!f.peer->Send(sc::requestTag, make_request(id, "bench:stream", base::msgpack::encode(ask)))) {
    state.SkipWithError("send failed");
    return;
  }
  auto open = f.peer->NextChunk();
  if (!open || open->Status != agentcore::connection::chunkOpen) {
    state.SkipWithError("no stream");
    return;
  }
  for (auto _ : state) {
    auto c = f.peer->NextChunk();
    if (!c || c->Status != agentcore::connection::chunkData) {
      state.SkipWithError("bad chunk");
      return;
    }
  }
  auto close = f.peer->NextChunk();
  auto reply = f.peer->NextReply();
  if (!close || !reply) state.SkipWithError("stream did not end");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_SealedBulk)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime()->Repetitions(3);

// ---- References ----

using Clock = std::chrono::steady_clock;

bool full(int fd, char* data, size_t n, bool writing) {
  while (n > 0) {
    ssize_t k = writing ? ::send(fd, data, n, MSG_NOSIGNAL) : ::recv(fd, data, n, 0);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Seconds per round trip of size bytes each way over loopback TCP, both
// ends with TCP_NODELAY, echoed by a second thread.
double plain_ping_pong(size_t size, int rounds) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  int one = 1;
  std::thread echo([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf(size, '\0');
    while (full(fd, buf.data(), size, false) && full(fd, buf.data(), size, true)) {
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::string buf(size, 'p');
  for (int i = 0; i < rounds / 10 + 1; ++i) full(fd, buf.data(), size, true) && full(fd, buf.data(), size, false);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!full(fd, buf.data(), size, true) || !full(fd, buf.data(), size, false)) std::abort();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
  ::close(fd);
  echo.join();
  ::close(lfd);
  return seconds;
}

// Bytes per second of AES-256-GCM sealing on this thread.
double aes_gcm_rate() {
  std::vector<unsigned char> key(32, 7), iv(12, 1), in(16384, 0x5a), out(16384 + 16), tag(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  size_t bytes = 0;
  auto start = Clock::now();
  double seconds = 0;
  while (seconds < 1.0) {
    for (int i = 0; i < 256; ++i) {
      int n = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
      EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
      bytes += in.size();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  EVP_CIPHER_CTX_free(ctx);
  return static_cast<double>(bytes) / seconds;
}

void print_rows(const bench::KeepingReporter& rep) {
  constexpr double MiB = 1024.0 * 1024.0;
  // A case that failed has no figure, and meets no goal.
  auto get = [&](const std::string& name) {
    auto it = rep.figures.find(name);
    return it == rep.figures.end() ? bench::KeepingReporter::Figures{} : it->second;
  };
  double aes = aes_gcm_rate();
  double bulk = get("BM_SealedBulk/1048576/repeats:3/real_time").bytes_per_second;
  bench::print_row("secure channel: sealed bulk, 1 MiB chunks", bench::format("%.0f MiB/s", bulk / MiB),
                   bench::format("AES-256-GCM one core %.0f MiB/s", aes / MiB), bench::format("%.2fx", bulk / aes),
                   ">= 1024 MiB/s", bulk >= 1024 * MiB);
  double plain_small = plain_ping_pong(1024, 20000);
  double small = get("BM_SealedRoundTrip/1024/repeats:3/real_time").seconds_per_iteration;
  bench::print_row("secure channel: sealed round trip, 1 KiB", bench::format("%.0f us", small * 1e6),
                   bench::format("plain TCP ping-pong %.0f us", plain_small * 1e6),
                   bench::format("%.2fx", small / plain_small), "<= 3x plain",
                   small > 0 && small <= 3 * plain_small);
  double plain_big = plain_ping_pong(1 << 20, 300);
  double big = get("BM_SealedRoundTrip/1048576/repeats:3/real_time").seconds_per_iteration;
  bench::print_row("secure channel: sealed round trip, 1 MiB", bench::format("%.2f ms", big * 1e3),
                   bench::format("plain TCP ping-pong %.2f ms", plain_big * 1e3),
                   bench::format("%.2fx", big / plain_big), "<= 3 ms", big > 0 && big <= 3e-3);
}

}  // namespace

int main(int argc, char** argv) {
  platform::system::tuneAllocator();  // as the agent's process
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_rows(reporter);
  benchmark::Shutdown();
  return 0;
}
