// A connection double for transfer tests: every stream chunk the agent
// sends is recorded with the time it was sent, on an injectable clock.
//
// Each MakeStream gives a stream of its own number (1, 2, ...), so the
// messages of several write-only streams of one request can be told apart;
// its open chunk (status 8, the stream's UUID) is recorded first. Streams
// can be refused and sends failed. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vmcontrol/connection/connection.h"

namespace fakes {

class RecordingConn final : public vmcontrol::connection::Zorurudion,
                            public std::enable_shared_from_this<RecordingConn> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Sent {
    agentcore::connection::StreamChunk chunk;
    std::chrono::steady_clock::time_point at;
  };

  explicit RecordingConn(Clock clock = {});

  // Every chunk in send order.
  std::vector<Sent> Chunks() const;
  // The chunks of one stream (its number), in send order.
  std::vector<Sent> ChunksOf(uint32_t stream) const;
  // The data messages of one stream decoded as T.
  template <class T>
  std::vector<T> Messages(uint32_t stream) const {
    std::vector<T> out;
    for (const auto& s : ChunksOf(stream)) {
      if (s.chunk.Status != agentcore::connection::chunkData || !s.chunk.Content) continue;
      T v;
      if (agentcore::connection::AgentCodec().Decode(base::as_text(*s.chunk.Content), v)) out.push_back(v);
    }
    return out;
  }
  // Numbers of the streams made so far, in order.
  std::vector<uint32_t> Streams() const;

  void RefuseStreams(bool refuse);
  void FailSends(bool fail);
  // The session, the backend client and the user the connection answers.
  void SetSession(std::shared_ptr<const agentcore::connection::Session> session);
  void SetBackend(agentcore::connection::BackendClientPtr backend);

  // A request context over this connection: its session, backend client
  // and a stream maker calling MakeStream.
  base::Context RequestContext(const base::Context& parent = base::Context::background());

  void EnqueReply(vmcontrol::connection::Reply reply) override;
  base::Status EnqueueReplyAndWait(vmcontrol::connection::Reply reply) override;
  base::Status EnqueueStreamChunkAndWait(agentcore::connection::StreamChunk chunk) override;
  void EnqueueStreamChunkWithAck(agentcore::connection::StreamChunk chunk,
                                 agentcore::connection::AckQueue ack) override;
  const agentcore::connection::Codec& GetCodecHandle() override { return agentcore::connection::AgentCodec(); }
  uint64_t GetID() override { return 7; }
  std::shared_ptr<const agentcore::connection::Session> GetSession() override;
  agentcore::connection::BackendClientPtr GetMorvaneClients() override;
  std::shared_ptr<const agentcore::connection::UserInfo> GetUser() override;
  base::Result<std::shared_ptr<agentcore::connection::Stream>> MakeStream(
      uint32_t id, agentcore::connection::StreamDirection direction) override;

 private:
  base::Status record(agentcore::connection::StreamChunk chunk);

  Clock clock_;
  mutable std::mutex mu_;
  std::vector<Sent> chunks_;        // guarded by mu_
  std::vector<uint32_t> streams_;   // guarded by mu_
  bool refuse_ = false, fail_ = false;
  std::shared_ptr<const agentcore::connection::Session> session_;
  agentcore::connection::BackendClientPtr backend_;
};

}  // namespace fakes
