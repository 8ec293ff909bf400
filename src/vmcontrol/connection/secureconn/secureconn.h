// The agent's encrypted WebSocket channel, server side.
//
// NewSecureConnServer runs the handshake on an accepted socket; Serve then
// holds the caller's thread until the connection ends. While serving,
// worker threads take turns reading: each sealed request goes to the
// handler of its namespace on the worker that read it, which first hands
// the reading to another (idle workers wait for their turn); stream chunks
// go to the connection's streams and replies to whoever waits for them.
// Sealed frames go out in order, one at a time (SendQueue): a message with
// nothing ahead of it is sealed and written on the sending thread when that
// thread waits for it or is a request worker; others pass a queue of 32
// messages drained by one sender thread.
//
// Bounds (ConnLimits): requests are read and handled by a WorkerPool (see
// there: Workers at once, a bounded queue that holds the reader back). A
// request whose thread cannot be started is answered
// "request-not-started". At most Streams streams
// are open for the peer's chunks (a further one is refused with an error
// chunk "stream-limit"), and each keeps at most StreamBytes unread (a chunk
// past that ends the stream with "stream-overflow" both ways).
//
// Threading: every Zorurudion operation and the Enqueue* operations may be
// called from any thread. Serve joins the sender and every worker it
// started before it returns; the connection must outlive Serve.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "agentcore/connection/limits.h"
#include "agentcore/util/crypto/crypto.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/connection/secureconn/send_queue.h"
#include "vmcontrol/connection/secureconn/websocket.h"
#include "vmcontrol/connection/secureconn/worker_pool.h"

namespace vmcontrol::connection::secureconn {

// What the handshake needs of the agent store.
class SecureConnStore {
 public:
  virtual ~SecureConnStore() = default;
  virtual base::Result<std::vector<agentcore::connection::UserInfo>> GetUsers() = 0;
};

using HandlerTable = std::map<std::string, std::shared_ptr<Handler>>;
// Request names "<namespace>:<target>" mapped to true.
using RequestTable = std::map<std::string, bool>;

// The tag byte before each sealed record.
using messageTag = uint8_t;
inline constexpr messageTag requestTag = 0;
inline constexpr messageTag replyTag = 1;
inline constexpr messageTag streamTag = 2;
// "requestTag", "replyTag", "streamTag", else "messageTag(<n>)".
std::string MessageTagText(messageTag tag);

// The sealing state of one direction: an AES-256 key and a 96-bit
// big-endian counter nonce that advances once per frame.
struct sealer {
  base::Bytes key;
  base::Bytes nonce;
  base::Result<agentcore::util::crypto::Sealed> seal(std::string_view plaintext);
  // The whole frame of the tag byte and record: the encoded sealedMessage
  // (handshake.h), sealed in place.
  base::Result<std::string> seal_frame(uint8_t tag, std::string_view record);
  base::Result<std::string> seal_frame(uint8_t tag, const agentcore::connection::EncodedRecord& record);

 private:
  base::Result<std::string> seal_parts(uint8_t tag, std::span<const std::string_view> record);
};
struct opener {
  base::Bytes key;
  base::Bytes nonce;
  // On failure the nonce does not move.
  base::Result<base::Bytes> open(std::string_view cipher_text, std::string_view tag);
  // The reverse of seal_frame: the tag byte into tag, the record into body.
  base::Status open_frame(std::string_view frame, uint8_t& tag, std::string& body);
};

class SecureConn : public Zorurudion, public std::enable_shared_from_this<SecureConn> {
 public:
  struct Params;  // what the handshake fixes
  explicit SecureConn(Params p);
  ~SecureConn() override;

  // Runs the connection until its socket ends and returns the read error
  // that ended it; "SecureConn already being served" while another Serve runs.
  base::Error Serve();
  // Closes the socket without a close frame; the read loop then ends.
  base::Status Close();

  // Zorurudion.
  void EnqueReply(Reply reply) override;
  base::Status EnqueueReplyAndWait(Reply reply) override;
  base::Status EnqueueStreamChunkAndWait(agentcore::connection::StreamChunk chunk) override;
  void EnqueueStreamChunkWithAck(agentcore::connection::StreamChunk chunk,
                                 agentcore::connection::AckQueue ack) override;
  void EnqueReplyPayload(uint32_t id, std::string payload) override;
  void SendStreamChunkAhead(uint32_t id, std::optional<std::string> content, uint8_t status,
                            agentcore::connection::AckQueue ack) override;
  const agentcore::connection::Codec& GetCodecHandle() override { return agentcore::connection::AgentCodec(); }
  uint64_t GetID() override { return id_; }
  std::shared_ptr<const agentcore::connection::Session> GetSession() override { return sess_; }
  agentcore::connection::BackendClientPtr GetMorvaneClients() override { return mvcli_; }
  std::shared_ptr<const agentcore::connection::UserInfo> GetUser() override { return sess_ ? sess_->User : nullptr; }
  base::Result<std::shared_ptr<agentcore::connection::Stream>> MakeStream(
      uint32_t id, agentcore::connection::StreamDirection direction) override;

  // The open stream with that ID, or nullptr.
  std::shared_ptr<agentcore::connection::Stream> GetStream(uint32_t id);

  // Requests from the agent to the peer. The payload value is encoded with
  // the codec; IDs count up from 1 (wrapping after 2^32 - 1).
  template <class T>
  base::Status EnqueueRequest(const NamespacedType& type, const T& payload) {
    return enqueue_request(type, agentcore::connection::AgentCodec().Encode(payload), nullptr);
  }
  template <class T>
  base::Status EnqueueRequestWithAck(const NamespacedType& type, const T& payload,
                                     agentcore::connection::AckQueue ack) {
    return enqueue_request(type, agentcore::connection::AgentCodec().Encode(payload), std::move(ack));
  }
  template <class T>
  base::Status EnqueueRequestAndWait(const NamespacedType& type, const T& payload) {
    return enqueue_request_and_wait(type, agentcore::connection::AgentCodec().Encode(payload));
  }
  // The reply (or the write's failure, or "connection closed") goes to
  // replies, which must have room for one value.
  template <class T>
  base::Status EnqueueRequestWithReply(const NamespacedType& type, const T& payload, ReplyQueue replies) {
    return enqueue_request_with_reply(type, agentcore::connection::AgentCodec().Encode(payload), std::move(replies));
  }
  template <class T>
  base::Result<Reply> EnqueueRequestWithReplyAndWait(const NamespacedType& type, const T& payload) {
    return enqueue_request_with_reply_and_wait(type, agentcore::connection::AgentCodec().Encode(payload));
  }

  struct Params {
    sealer seal;
    opener open;
    uint64_t id = 0;
    HandlerTable handlers;
    std::shared_ptr<agentcore::connection::Session> sess;
    std::shared_ptr<WebSocketConn> conn;
    agentcore::connection::BackendClientPtr mvcli;
    RequestTable allow;
    RequestTable deny;
    agentcore::connection::ConnLimits limits;
    agentcore::connection::ThreadStarter start_thread;  // how workers start (tests make it fail)
  };

 private:
  // Framing: the tag byte and an encoded record, sealed and written as one
  // binary message; and the reverse.
  base::Status encodeAndSend(messageTag tag, const agentcore::connection::EncodedRecord& record);
  struct Input {
    messageTag tag = 0;
    std::string body;
  };
  base::Result<Input> readInput();

  using Done = SendQueue::Done;
  using message = SendQueue::Message;

  // Sends on the caller's thread when nothing is queued or being sent and
  // the caller may (see may_send_here; never for a message sent ahead),
  // returning the outcome; otherwise queues for the sender thread and
  // returns nullopt (ack and done hear later).
  std::optional<agentcore::connection::Outcome> enqueue(messageTag tag, agentcore::connection::EncodedRecord content,
                                                        agentcore::connection::AckQueue ack, bool waits,
                                                        bool ahead = false, Done done = nullptr);
  bool may_send_here(bool waits) const;
  agentcore::connection::Outcome write_out(const message& m);
  base::Status enqueue_and_wait(messageTag tag, agentcore::connection::EncodedRecord content);
  // One message from the peer: a request for the workers, or nothing (a
  // chunk or reply, dealt with here).
  base::Result<std::optional<Request>> read_one();
  void run_request(Request& request);
  // An error reply that does not wait for its write (the reader's form).
  void answer_now(const Request& request, const base::Error& err);
  void handleRequest(Request request);
  bool requestAllowed(const NamespacedType& type) const;
  void handleStreamChunk(agentcore::connection::StreamChunk chunk);
  base::Status addStream(uint32_t id, const std::shared_ptr<agentcore::connection::Stream>& stream);
  void closeAllStreams();
  base::Status encodeAndSendStreamError(uint32_t stream_id, const base::Error& err, bool close);
  void handleReply(const Reply& reply);
  agentcore::connection::EncodedRecord encodeRequest(const NamespacedType& type, std::string payload,
                                                     uint32_t* id = nullptr);
  base::Status enqueue_request(const NamespacedType& type, std::string payload, agentcore::connection::AckQueue ack);
  base::Status enqueue_request_and_wait(const NamespacedType& type, std::string payload);
  base::Status enqueue_request_with_reply(const NamespacedType& type, std::string payload, ReplyQueue replies);
  base::Result<Reply> enqueue_request_with_reply_and_wait(const NamespacedType& type, std::string payload);
  base::Status addReplyChannel(uint32_t id, ReplyQueue q);
  ReplyQueue getReplyChannel(uint32_t id);
  void clearReplyChannels(const base::Error& err);

  sealer sealer_;  // used by whoever is writing (writing_)
  opener opener_;  // used by the reading worker only
  const uint64_t id_;
  const HandlerTable handlers_;
  const std::shared_ptr<agentcore::connection::Session> sess_;
  const std::shared_ptr<WebSocketConn> conn_;
  std::atomic<uint32_t> isServing_{0};
  std::atomic<bool> served_{false};
  base::SharedMutex streamsMutex_;
  std::map<uint32_t, std::shared_ptr<agentcore::connection::Stream>> streams_ GUARDED_BY(streamsMutex_);
  bool streamsClosed_ GUARDED_BY(streamsMutex_) = false;  // set at shutdown
  static constexpr size_t kBacklog = 32;
  static constexpr size_t kAheadOnSender = 64 << 10;  // chunks sent ahead from this size on
  SendQueue sendQueue_;  // its writer seals with sealer_
  const agentcore::connection::ConnLimits limits_;
  std::atomic<int32_t> numSending_{0};
  const agentcore::connection::BackendClientPtr mvcli_;
  std::atomic<uint32_t> prevOutgoingRequestID_{0};
  base::Mutex replyMutex_;
  std::map<uint32_t, ReplyQueue> replyChannels_ GUARDED_BY(replyMutex_);
  const RequestTable requestWhitelist_;
  const RequestTable requestBlacklist_;
  WorkerPool workers_;  // last: its threads use everything above
};

// Runs the server side of the handshake on socket and returns the
// connection, ready to be served. Failures read "handshake failed: ...",
// except a close error of code 1006 (the peer went away), returned as is.
// new_client builds the connection's backend client for backend_host.
base::Result<std::shared_ptr<SecureConn>> NewSecureConnServer(
    std::shared_ptr<WebSocketConn> socket, uint64_t id, const agentcore::util::crypto::PrivateKey& server_key,
    int iterations, const std::string& backend_host, const agentcore::connection::UserInfo& owner,
    std::shared_ptr<SecureConnStore> store, HandlerTable handlers, RequestTable allow, RequestTable deny,
    agentcore::connection::NewBackendClient new_client, agentcore::connection::ConnLimits limits = {},
    agentcore::connection::ThreadStarter start_thread = {});

}  // namespace vmcontrol::connection::secureconn
