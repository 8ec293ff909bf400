// The agent's secure channel after its handshake: each WebSocket frame is
// opened with the connection's key and nonce, its tag byte read, and the
// request, reply or stream chunk inside decoded and dispatched (requests to
// a small echo service, which can also open a stream and read from it).
//
// Input: frames separated by the bytes C1 C1 (never used in MessagePack).
// The first byte of a frame: bit 0 set, the target seals the rest with the
// peer's key and the next nonce, so it reaches past the seal check; clear,
// the rest is the frame's data as sent. Bit 1 sends it as a text frame.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agentcore/util/crypto/crypto.h"
#include "base/websocket.h"
#include "fuzz_input.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/connection/secureconn/handshake.h"
#include "vmcontrol/connection/secureconn/secureconn.h"
#include "vmcontrol/util/nonce.h"

namespace {

namespace conn = vmcontrol::connection;
namespace sc = vmcontrol::connection::secureconn;

// Plays the peer's frames, then drops the connection (close 1006).
class ScriptedSocket final : public sc::WebSocketConn {
 public:
  explicit ScriptedSocket(std::deque<sc::WsRead> frames) : frames_(std::move(frames)) {}
  base::Status Close() override { return {}; }
  base::Result<sc::WsRead> ReadMessage() override {
    std::unique_lock lock(mu_);
    if (frames_.empty()) {
      // Let the replies of the last requests go out first: a connection
      // that ends while one is being queued waits for it in steps of 100 ms.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (std::chrono::steady_clock::now() < deadline) {
        uint64_t seen = writes_;
        if (written_.wait_for(lock, std::chrono::milliseconds(3), [&] { return writes_ != seen; })) continue;
        break;
      }
      auto detail = std::make_shared<base::http::WsCloseDetail>();
      detail->code = 1006;
      return base::fail(base::Error("websocket: close 1006 (abnormal closure)").with_detail(std::move(detail)));
    }
    sc::WsRead next = std::move(frames_.front());
    frames_.pop_front();
    return next;
  }
  base::Status WriteMessage(int, std::string_view) override {
    {
      std::lock_guard lock(mu_);
      ++writes_;
    }
    written_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable written_;
  uint64_t writes_ = 0;  // guarded by mu_
  std::deque<sc::WsRead> frames_;
};

// "echo" answers its payload; "stream" opens a stream, reads it to the end
// and answers how many messages came.
class EchoService final : public conn::Handler {
 public:
  void Handle(conn::Request request) override {
    base::msgpack::Value payload;
    if (request.Type.Target == "stream") {
      request.ExtractAndProceed(payload, agentcore::permissions::PermNone, [&]() -> base::Result<int64_t> {
        TRY_ASSIGN(auto stream, request.MakeStream(agentcore::connection::StreamBidirectional));
        int64_t n = 0;
        base::msgpack::Value message;
        while (stream->ReceiveMessage(message)) ++n;
        return n;
      });
      return;
    }
    request.ExtractAndProceed(payload, agentcore::permissions::PermNone,
                              [&]() -> base::Result<base::msgpack::Value> { return payload; });
  }
  std::vector<std::string> Methods() override { return {"echo", "stream"}; }
};

base::Bytes fixed(uint8_t fill, size_t n) { return base::Bytes(n, fill); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The peer's side of the key and nonce the agent opens with.
  sc::sealer peer{fixed(0x42, 32), fixed(0, 12)};
  std::deque<sc::WsRead> frames;
  for (std::string_view piece : fuzz::split(fuzz::text_of(data, size), "\xC1\xC1")) {
    if (piece.empty()) continue;
    uint8_t flags = static_cast<uint8_t>(piece[0]);
    piece.remove_prefix(1);
    sc::WsRead frame{(flags & 2) ? sc::TextMessage : sc::BinaryMessage, std::string(piece)};
    if (flags & 1) {
      auto sealed = peer.seal(piece);
      if (!sealed) continue;
      frame.data = base::msgpack::encode(sc::sealedMessage{std::move(sealed->CipherText), std::move(sealed->Tag)});
    }
    frames.push_back(std::move(frame));
  }

  sc::SecureConn::Params p;
  p.seal = {fixed(0x24, 32), fixed(0, 12)};
  p.open = {fixed(0x42, 32), fixed(0, 12)};
  p.id = 1;
  p.handlers["fuzz"] = std::make_shared<EchoService>();
  p.sess = std::make_shared<agentcore::connection::Session>();
  p.sess->User = std::make_shared<agentcore::connection::UserInfo>();
  p.conn = std::make_shared<ScriptedSocket>(std::move(frames));
  p.deny["fuzz:denied"] = true;
  auto c = std::make_shared<sc::SecureConn>(std::move(p));
  (void)c->Serve();
  return 0;
}
