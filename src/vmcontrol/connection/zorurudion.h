// The two interfaces that tie the agent together: Zorurudion, one peer
// connection, and Handler, one service under a namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/connection/backend.h"
#include "agentcore/connection/session.h"
#include "agentcore/connection/stream.h"
#include "base/error.h"
#include "vmcontrol/connection/records.h"

namespace vmcontrol::connection {

struct Request;

// One peer connection, also the transport of its streams. Every operation
// may be called from any thread (the requests of one connection run
// concurrently).
class Zorurudion : public agentcore::connection::StreamTransport {
 public:
  // Queues the reply without waiting for the send (only, at most, for room
  // in the connection's send queue).
  virtual void EnqueReply(Reply reply) = 0;
  // Returns once the reply was sent, with the send's failure or
  // "connection closed" while the connection shuts down.
  virtual base::Status EnqueueReplyAndWait(Reply reply) = 0;
  // The reply to request id whose payload is encoded already, queued as
  // EnqueReply queues it; a connection that writes records itself takes the
  // payload without copying it into a Reply.
  virtual void EnqueReplyPayload(uint32_t id, std::string payload) {
    EnqueReply(Reply{id, base::as_bytes(payload), false, nullptr});
  }
  virtual const agentcore::connection::Codec& GetCodecHandle() = 0;
  // Never empty on a connection that dispatches requests; its User neither.
  virtual std::shared_ptr<const agentcore::connection::Session> GetSession() = 0;
  virtual agentcore::connection::BackendClientPtr GetMorvaneClients() = 0;
  virtual std::shared_ptr<const agentcore::connection::UserInfo> GetUser() = 0;
  // A new stream announced to the peer, or an error.
  virtual base::Result<std::shared_ptr<agentcore::connection::Stream>> MakeStream(
      uint32_t id, agentcore::connection::StreamDirection direction) = 0;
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

}  // namespace vmcontrol::connection
