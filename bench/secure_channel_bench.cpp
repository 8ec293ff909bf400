// The agent's secure channel on loopback: sealed request/reply round trips
// and sealed bulk transfer on a stream, with 1 KiB and 1 MiB payloads.
//
// One server (the real HTTP server, WebSocket and SecureConn) and one
// connected peer are set up once; each benchmark reuses them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/http.h"
#include "base/websocket.h"
#include "vmcontrol/channel_peer.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/connection/secureconn/secureconn.h"

namespace {

using namespace vmcontrol;
namespace crypto = util::crypto;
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
      r.ExtractAndProceed(payload, permissions::PermNone, [&]() -> base::Result<base::Bytes> { return payload; });
    } else if (r.Type.Target == "stream") {
      StreamAsk ask;
      r.ExtractAndProceed(ask, permissions::PermNone, [&]() -> base::Result<uint64_t> {
        TRY_ASSIGN(auto stream, r.MakeStream(connection::StreamWriteOnly));
        std::string chunk = base::msgpack::encode(base::Bytes(ask.size, 0x5a));
        for (uint64_t i = 0; i < ask.count; ++i) TRY(stream->Writer().Write(base::as_bytes(chunk)));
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
  connection::UserInfo owner;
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
    owner.Permissions = permissions::Permission(286);
    owner.Role = permissions::RoleManager;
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
  for (auto _ : state) {
    uint32_t id = f.next_id++;
    if (!f.peer->Send(sc::requestTag, make_request(id, "bench:echo", payload))) {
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
BENCHMARK(BM_SealedRoundTrip)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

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
  if (!open || open->Status != connection::chunkOpen) {
    state.SkipWithError("no stream");
    return;
  }
  for (auto _ : state) {
    auto c = f.peer->NextChunk();
    if (!c || c->Status != connection::chunkData) {
      state.SkipWithError("bad chunk");
      return;
    }
  }
  auto close = f.peer->NextChunk();
  auto reply = f.peer->NextReply();
  if (!close || !reply) state.SkipWithError("stream did not end");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_SealedBulk)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
