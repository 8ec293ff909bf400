// The two interfaces that tie the agent together: Zorurudion, one peer
// connection, and Handler, one service under a namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vmcontrol/connection/backend.h"
#include "vmcontrol/connection/session.h"
#include "vmcontrol/connection/stream.h"
#include "vmcontrol/connection/types.h"

namespace vmcontrol::connection {

struct Request;

// One peer connection. Every operation may be called from any thread (the
// requests of one connection run concurrently).
class Zorurudion {
 public:
  virtual ~Zorurudion() = default;
  // Queues the reply without waiting for the send (only, at most, for room
  // in the connection's send queue).
  virtual void EnqueReply(Reply reply) = 0;
  // Returns once the reply was sent, with the send's failure or
  // "connection closed" while the connection shuts down.
  virtual base::Status EnqueueReplyAndWait(Reply reply) = 0;
  virtual base::Status EnqueueStreamChunkAndWait(StreamChunk chunk) = 0;
  // Queues the chunk; when ack is given it receives the outcome once.
  virtual void EnqueueStreamChunkWithAck(StreamChunk chunk, AckQueue ack) = 0;
  // The reply to request id whose payload is encoded already, queued as
  // EnqueReply queues it; a connection that writes records itself takes the
  // payload without copying it into a Reply.
  virtual void EnqueReplyPayload(uint32_t id, std::string payload) {
    EnqueReply(Reply{id, base::as_bytes(payload), false, nullptr});
  }
  // A chunk of stream id, handed to the connection's sender without waiting
  // even on a request's own thread, so that the writer goes on while it is
  // sealed and written; ack receives the outcome once.
  virtual void SendStreamChunkAhead(uint32_t id, std::optional<std::string> content, uint8_t status, AckQueue ack) {
    std::optional<base::Bytes> bytes;
    if (content) bytes = base::as_bytes(*content);
    EnqueueStreamChunkWithAck(StreamChunk{id, std::move(bytes), status}, std::move(ack));
  }
  virtual const Codec& GetCodecHandle() = 0;
  // The connection's number, for log lines.
  virtual uint64_t GetID() = 0;
  // Never empty on a connection that dispatches requests; its User neither.
  virtual std::shared_ptr<const Session> GetSession() = 0;
  virtual BackendClientPtr GetMorvaneClients() = 0;
  virtual std::shared_ptr<const UserInfo> GetUser() = 0;
  // A new stream announced to the peer, or an error.
  virtual base::Result<std::shared_ptr<Stream>> MakeStream(uint32_t id, StreamDirection direction) = 0;
};

// One agent service.
class Handler {
 public:
  virtual ~Handler() = default;
  // Answers the request exactly once (Reply or Error); runs on the
  // request's own thread.
  virtual void Handle(Request request) = 0;
  // The targets the service answers.
  virtual std::vector<std::string> Methods() = 0;
};

using StreamMaker = std::function<base::Result<std::shared_ptr<Stream>>(StreamDirection)>;

}  // namespace vmcontrol::connection
