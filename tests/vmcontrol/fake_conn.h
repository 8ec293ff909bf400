// A connection that records what the agent sends, for request and stream tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vmcontrol/connection/connection.h"

namespace vmcontrol::testing {

class FakeConn : public connection::Zorurudion, public std::enable_shared_from_this<FakeConn> {
 public:
  explicit FakeConn(agentcore::permissions::Permission perms = agentcore::permissions::PermAll) {
    auto user = std::make_shared<agentcore::connection::UserInfo>();
    user->ID = "user-1";
    user->Permissions = perms;
    session_ = std::make_shared<agentcore::connection::Session>();
    session_->ID = "session-1";
    session_->User = user;
  }

  // Replies are kept without their connection (which would keep this alive).
  void EnqueReply(connection::Reply reply) override {
    std::lock_guard lock(mu_);
    reply.conn.reset();
    replies.push_back(std::move(reply));
  }
  base::Status EnqueueReplyAndWait(connection::Reply reply) override {
    std::lock_guard lock(mu_);
    reply.conn.reset();
    replies.push_back(std::move(reply));
    if (fail_sends) return base::fail("connection closed");
    return {};
  }
  base::Status EnqueueStreamChunkAndWait(agentcore::connection::StreamChunk chunk) override {
    std::lock_guard lock(mu_);
    if (fail_sends) return base::fail("connection closed");
    chunks.push_back(std::move(chunk));
    return {};
  }
  void EnqueueStreamChunkWithAck(agentcore::connection::StreamChunk chunk,
                                 agentcore::connection::AckQueue ack) override {
    std::lock_guard lock(mu_);
    chunks.push_back(std::move(chunk));
    if (hold_acks) held_acks.push_back(ack);
    else if (ack)
      ack->try_send(fail_sends ? agentcore::connection::Outcome(base::Error("connection closed")) : std::nullopt);
  }
  const agentcore::connection::Codec& GetCodecHandle() override { return agentcore::connection::AgentCodec(); }
  uint64_t GetID() override { return 42; }
  std::shared_ptr<const agentcore::connection::Session> GetSession() override { return session_; }
  agentcore::connection::BackendClientPtr GetMorvaneClients() override { return client; }
  std::shared_ptr<const agentcore::connection::UserInfo> GetUser() override { return session_->User; }
  base::Result<std::shared_ptr<agentcore::connection::Stream>> MakeStream(
      uint32_t id, agentcore::connection::StreamDirection) override {
    return agentcore::connection::NewStream("stream-uuid", id, shared_from_this());
  }

  connection::Request MakeRequest(uint32_t id, std::string type, std::string payload) {
    connection::Request r;
    r.ID = id;
    r.Type = *connection::NamespacedType::Parse(type);
    r.Payload = base::as_bytes(payload);
    r.SetConn(shared_from_this());
    return r;
  }

  std::vector<connection::Reply> replies;
  std::vector<agentcore::connection::StreamChunk> chunks;
  bool fail_sends = false;
  bool hold_acks = false;                       // queued chunks' outcomes wait in held_acks
  std::vector<agentcore::connection::AckQueue> held_acks;  // guarded by the test's own order
  agentcore::connection::BackendClientPtr client;

 private:
  std::mutex mu_;
  std::shared_ptr<agentcore::connection::Session> session_;
};

}  // namespace vmcontrol::testing
