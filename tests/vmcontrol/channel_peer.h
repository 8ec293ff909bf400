// Test doubles for the secure channel: an in-memory socket pair and the
// peer's side of the handshake and sealing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/util/crypto/crypto.h"
#include "base/channel.h"
#include "base/msgpack.h"
#include "vmcontrol/connection/secureconn/handshake.h"
#include "vmcontrol/connection/secureconn/secureconn.h"
#include "vmcontrol/connection/secureconn/websocket.h"

namespace vmcontrol::testing {

namespace sc = connection::secureconn;
namespace crypto = agentcore::util::crypto;

// One direction of an in-memory socket pair.
struct MemLink {
  base::Channel<sc::WsRead> q{SIZE_MAX};
  std::mutex mu;
  int close_code = 1006;  // what the reader sees once q is closed; guarded by mu
  std::string reason;     // guarded by mu
};

// Reads after a close frame fail with the sender's code, after a drop with
// 1006, after Close with ClosedLocallyDetail; writes to a gone peer fail.
class MemSocket : public sc::WebSocketConn {
 public:
  MemSocket(std::shared_ptr<MemLink> in, std::shared_ptr<MemLink> out) : in_(std::move(in)), out_(std::move(out)) {}

  base::Status Close() override {
    {
      std::lock_guard lock(hold_mu_);
      closed_.store(true);
      hold_cv_.notify_all();  // a closed socket fails held writes
    }
    in_->q.close();
    out_->q.close();
    return {};
  }
  base::Result<sc::WsRead> ReadMessage() override {
    auto m = in_->q.recv();
    if (closed_.load())
      return base::fail(base::Error("use of closed network connection").with_detail(std::make_shared<sc::ClosedLocallyDetail>()));
    if (m) return std::move(*m);
    auto d = std::make_shared<base::http::WsCloseDetail>();
    std::lock_guard lock(in_->mu);
    d->code = in_->close_code;
    d->reason = in_->reason;
    return base::fail(base::Error("websocket: close " + std::to_string(d->code)).with_detail(d));
  }
  base::Status WriteMessage(int type, std::string_view data) override {
    {
      std::unique_lock lock(hold_mu_);
      if (hold_writes_) ++held_writers_;
      hold_cv_.notify_all();
      hold_cv_.wait(lock, [&] { return !hold_writes_ || closed_.load(); });
    }
    if (closed_.load()) return base::fail("use of closed network connection");
    if (fail_writes.load()) return base::fail("write: broken pipe");
    if (type == sc::CloseMessage) {
      std::lock_guard lock(out_->mu);
      out_->close_code = data.size() >= 2 ? (uint8_t(data[0]) << 8 | uint8_t(data[1])) : 1005;
      out_->reason = std::string(data.size() > 2 ? data.substr(2) : "");
      close_frames.fetch_add(1);
      out_->q.close();
      return {};
    }
    if (!out_->q.send(sc::WsRead{type, std::string(data)})) return base::fail("write: broken pipe");
    return {};
  }
  bool closed_locally() const { return closed_.load(); }
  // Messages the peer sent that this side has not read yet.
  size_t Unread() const { return in_->q.size(); }
  // While held, writers wait (as on a peer that stopped reading).
  void HoldWrites(bool hold) {
    std::lock_guard lock(hold_mu_);
    hold_writes_ = hold;
    hold_cv_.notify_all();
  }
  // Waits until a writer is held.
  void WaitForHeldWriter() {
    std::unique_lock lock(hold_mu_);
    hold_cv_.wait(lock, [&] { return held_writers_ > 0; });
  }

  std::atomic<bool> fail_writes{false};
  std::atomic<int> close_frames{0};

 private:
  std::shared_ptr<MemLink> in_, out_;
  std::atomic<bool> closed_{false};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_writes_ = false;  // guarded by hold_mu_
  int held_writers_ = 0;      // guarded by hold_mu_
};

struct SocketPair {
  std::shared_ptr<MemSocket> server, client;
};
inline SocketPair MakeSocketPair() {
  auto a = std::make_shared<MemLink>(), b = std::make_shared<MemLink>();
  return {std::make_shared<MemSocket>(a, b), std::make_shared<MemSocket>(b, a)};
}

// The peer's side of a connection once keys are agreed.
class ChannelPeer {
 public:
  ChannelPeer(std::shared_ptr<sc::WebSocketConn> socket, sc::sealer seal, sc::opener open)
      : socket_(std::move(socket)), sealer_(std::move(seal)), opener_(std::move(open)) {}

  // A sealed frame of tag and an encoded record, as the wire carries it.
  std::string Seal(uint8_t tag, const std::string& record) { return *sealer_.seal_frame(tag, record); }
  template <class T>
  base::Status Send(uint8_t tag, const T& record) {
    return socket_->WriteMessage(sc::BinaryMessage, Seal(tag, base::msgpack::encode(record)));
  }
  base::Status SendRecord(uint8_t tag, const agentcore::connection::EncodedRecord& record) {
    return socket_->WriteMessage(sc::BinaryMessage, *sealer_.seal_frame(tag, record));
  }
  base::Status SendRaw(const std::string& frame) { return socket_->WriteMessage(sc::BinaryMessage, frame); }

  struct Frame {
    uint8_t tag = 0;
    std::string body;
  };
  base::Result<Frame> Receive() {
    TRY_ASSIGN(sc::WsRead r, socket_->ReadMessage());
    Frame f;
    TRY(opener_.open_frame(r.data, f.tag, f.body));
    return f;
  }
  // The next reply (other frames are kept in order for later calls).
  base::Result<connection::Reply> NextReply() {
    for (;;) {
      TRY_ASSIGN(Frame f, NextFrame());
      if (f.tag != sc::replyTag) {
        kept_.push_back(std::move(f));
        continue;
      }
      connection::Reply r;
      TRY(connection::DecodeReply(f.body, r));
      return r;
    }
  }
  base::Result<agentcore::connection::StreamChunk> NextChunk() {
    for (size_t i = 0; i < kept_.size(); ++i)
      if (kept_[i].tag == sc::streamTag) {
        Frame f = std::move(kept_[i]);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        agentcore::connection::StreamChunk c;
        TRY(agentcore::connection::DecodeStreamChunk(f.body, c));
        return c;
      }
    for (;;) {
      TRY_ASSIGN(Frame f, Receive());
      if (f.tag != sc::streamTag) {
        kept_.push_back(std::move(f));
        continue;
      }
      agentcore::connection::StreamChunk c;
      TRY(agentcore::connection::DecodeStreamChunk(f.body, c));
      return c;
    }
  }
  base::Result<Frame> NextFrame() {
    for (size_t i = 0; i < kept_.size(); ++i)
      if (kept_[i].tag == sc::replyTag) {
        Frame f = std::move(kept_[i]);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        return f;
      }
    return Receive();
  }
  sc::WebSocketConn& socket() { return *socket_; }

 private:
  std::shared_ptr<sc::WebSocketConn> socket_;
  sc::sealer sealer_;
  sc::opener opener_;
  std::vector<Frame> kept_;
};

struct ClientOptions {
  uint8_t version = 0;
  base::Bytes nonce = base::Bytes(12, 0x42);
  std::shared_ptr<agentcore::connection::UserInfo> proxy;
  int64_t salt_length = 32;  // what "saltLen" claims; the server never reads it
  std::optional<base::Bytes> key_der;  // in place of the ephemeral key's
};

// The peer's side of the handshake: sends its part, reads the answer,
// derives the keys. Fails when the server refuses or closes.
inline base::Result<ChannelPeer> ClientHandshake(std::shared_ptr<sc::WebSocketConn> socket, const std::string& user,
                                                 const crypto::PrivateKey& user_key,
                                                 const crypto::PublicKey& server_key, ClientOptions opt = {}) {
  TRY_ASSIGN(crypto::KeyPair eph, crypto::GenerateKey());
  TRY_ASSIGN(base::Bytes der, crypto::KeyToDER(eph.Public));
  if (opt.key_der) der = *opt.key_der;
  base::Bytes digest = crypto::SHA256(der);
  TRY_ASSIGN(base::Bytes sig, crypto::SignPSS(user_key, digest));
  sc::clientHandshake hello;
  hello.Authentication = sc::handshake{opt.version, der, sig, opt.salt_length, opt.nonce};
  hello.User = user;
  hello.ProxyUser = opt.proxy;
  TRY(socket->WriteMessage(sc::BinaryMessage, base::msgpack::encode(hello)));
  TRY_ASSIGN(sc::WsRead answer_frame, socket->ReadMessage());
  sc::serverHandshake answer;
  TRY(base::msgpack::decode(answer_frame.data, answer));
  TRY(crypto::VerifyPSS(server_key, answer.Authentication.Signature, crypto::SHA256(answer.Authentication.Key)));
  TRY_ASSIGN(crypto::PublicKey server_eph, crypto::KeyFromDER(answer.Authentication.Key));
  TRY_ASSIGN(base::Bytes secret, crypto::DeriveSharedSecret(eph.Private, server_eph));
  base::Bytes block = crypto::PBKDF2SHA256(secret, answer.Salt, static_cast<int>(answer.Iterations), 64);
  sc::sealer seal{base::Bytes(block.begin() + 32, block.end()), opt.nonce};
  sc::opener open{base::Bytes(block.begin(), block.begin() + 32), answer.Authentication.Nonce};
  return ChannelPeer(std::move(socket), std::move(seal), std::move(open));
}

}  // namespace vmcontrol::testing
