#include "vmcontrol/connection/secureconn/secureconn.h"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "vmcontrol/connection/secureconn/handshake.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/util/errors.h"
#include "vmcontrol/util/nonce.h"
#include "vmcontrol/util/panic.h"

namespace vmcontrol::connection::secureconn {
namespace {

namespace crypto = util::crypto;

logger::Logger& log() { return logger::GetLogger(); }

base::Error connection_closed() { return base::Error("connection closed"); }

base::Error stream_dne() { return util::CodedError("stream-dne", base::Error("Stream closed or does not exist")); }

constexpr int32_t kShutdownOffset = -1073741824;  // -2^30

const std::map<NamespacedType, NamespacedType>& legacyRequestAliases() {
  static const std::map<NamespacedType, NamespacedType> table = {
      {{"fs", "drives"}, {"drives", "list"}},         {{"fs", "create_drive"}, {"drives", "create"}},
      {{"fs", "attach_drive"}, {"drives", "attach"}}, {{"fs", "detach_drive"}, {"drives", "detach"}},
      {{"fs", "resize_drive"}, {"drives", "resize"}}, {{"fs", "drive_satuts"}, {"drives", "status"}},
      {{"fs", "drive_usage"}, {"drives", "usage"}},
  };
  return table;
}

const std::string kCloseText = "encountered unrecoverable error while reading messages";

constexpr auto kSenderDrainLimit = std::chrono::seconds(5);

// Hands a value to a queue that is expected to have room; never waits.
template <class T>
void hand_over(const std::shared_ptr<base::Channel<T>>& q, T value) {
  if (q) q->try_send(std::move(value));
}

}  // namespace

std::string MessageTagText(messageTag tag) {
  switch (tag) {
    case requestTag: return "requestTag";
    case replyTag: return "replyTag";
    case streamTag: return "streamTag";
    default: return fmt::format("messageTag({})", tag);
  }
}

base::Result<crypto::Sealed> sealer::seal(std::string_view plaintext) {
  TRY_ASSIGN(crypto::Sealed out, crypto::EncryptAESGCM(key, nonce, plaintext));
  TRY(util::IncrementNonce(nonce));
  return out;
}

base::Result<base::Bytes> opener::open(std::string_view cipher_text, std::string_view tag) {
  TRY_ASSIGN(base::Bytes plain, crypto::DecryptAESGCM(key, nonce, cipher_text, tag));
  TRY(util::IncrementNonce(nonce));
  return plain;
}

SecureConn::SecureConn(Params p)
    : sealer_(std::move(p.seal)),
      opener_(std::move(p.open)),
      id_(p.id),
      handlers_(std::move(p.handlers)),
      sess_(std::move(p.sess)),
      conn_(std::move(p.conn)),
      mvcli_(std::move(p.mvcli)),
      requestWhitelist_(std::move(p.allow)),
      requestBlacklist_(std::move(p.deny)) {}

SecureConn::~SecureConn() { tasks_.join_all(); }

// ---- Framing ----

base::Status SecureConn::encodeAndSend(messageTag tag, const std::string& encoded_record) {
  std::string plaintext;
  plaintext.reserve(encoded_record.size() + 1);
  plaintext += static_cast<char>(tag);
  plaintext += encoded_record;
  return send(plaintext);
}

base::Status SecureConn::send(std::string_view plaintext) {
  auto sealed = sealer_.seal(plaintext);
  if (!sealed) return base::fail(base::Error::wrap("message sealing failed", sealed.error()));
  sealedMessage m{std::move(sealed->CipherText), std::move(sealed->Tag)};
  auto st = conn_->WriteMessage(BinaryMessage, base::msgpack::encode(m));
  if (!st) return base::fail(base::Error::wrap("failed to send message via WebSocket", st.error()));
  return {};
}

base::Result<SecureConn::Input> SecureConn::readInput() {
  TRY_ASSIGN(WsRead frame, conn_->ReadMessage());
  if (frame.type != BinaryMessage) return base::fail("non-binary websocket message");
  sealedMessage m;
  TRY(base::msgpack::decode(frame.data, m));
  TRY_ASSIGN(base::Bytes plain, opener_.open(base::as_text(m.CipherText), base::as_text(m.Tag)));
  // Every frame holds at least its tag byte.
  if (plain.empty()) return base::fail("empty sealed message");
  Input in;
  in.tag = plain[0];
  in.body.assign(plain.begin() + 1, plain.end());
  return in;
}

// ---- Send queue ----

void SecureConn::enqueue(messageTag tag, std::string content, AckQueue ack) {
  int32_t n = numSending_.fetch_add(1) + 1;
  if (n > 0) {
    AckQueue keep = ack;
    // A closed queue refuses the message; its sender hears "connection closed".
    if (!msgQueue_.send(message{tag, std::move(content), std::move(ack)})) hand_over<Outcome>(keep, connection_closed());
  } else {
    hand_over<Outcome>(ack, connection_closed());
  }
  numSending_.fetch_sub(1);
}

base::Status SecureConn::enqueue_and_wait(messageTag tag, std::string content) {
  auto ack = std::make_shared<base::Channel<Outcome>>(1);
  enqueue(tag, std::move(content), ack);
  auto outcome = ack->recv();
  if (!outcome) return base::fail(connection_closed());
  if (*outcome) return base::fail(std::move(**outcome));
  return {};
}

void SecureConn::sender_loop() {
  while (auto m = msgQueue_.recv()) {
    auto st = encodeAndSend(m->Type, m->Content);
    if (!st)
      log().Error("conn {}: error sending message of type {}: {}", id_, MessageTagText(m->Type), st.error().text());
    if (m->Ack) hand_over<Outcome>(m->Ack, st ? Outcome{} : Outcome{st.error()});
  }
}

void SecureConn::EnqueReply(Reply reply) { enqueue(replyTag, AgentCodec().Encode(reply), nullptr); }

base::Status SecureConn::EnqueueReplyAndWait(Reply reply) {
  return enqueue_and_wait(replyTag, AgentCodec().Encode(reply));
}

base::Status SecureConn::EnqueueStreamChunkAndWait(StreamChunk chunk) {
  return enqueue_and_wait(streamTag, AgentCodec().Encode(chunk));
}

void SecureConn::EnqueueStreamChunkWithAck(StreamChunk chunk, AckQueue ack) {
  enqueue(streamTag, AgentCodec().Encode(chunk), std::move(ack));
}

// ---- Serving ----

base::Status SecureConn::Close() {
  if (conn_) return conn_->Close();
  return {};
}

base::Error SecureConn::Serve() {
  uint32_t expected = 0;
  if (!isServing_.compare_exchange_strong(expected, 1)) return base::Error("SecureConn already being served");
  // The queue closes when serving ends, so a connection is served once.
  if (served_.exchange(true)) {
    isServing_.store(0);
    return base::Error("SecureConn already served");
  }
  std::promise<void> sender_done;
  auto sender_finished = sender_done.get_future();
  std::thread sender([this, done = std::move(sender_done)]() mutable {
    sender_loop();
    done.set_value();
  });
  auto self = shared_from_this();

  base::Error read_error;
  for (;;) {
    auto in = readInput();
    if (!in) {
      read_error = std::move(in.error());
      break;
    }
    switch (in->tag) {
      case requestTag: {
        Request req;
        if (auto st = base::msgpack::decode(in->body, req); !st) {
          log().Error("conn {}: error reading request: {}", id_, st.error().text());
          break;
        }
        req.SetConn(self);
        tasks_.spawn([this, req = std::move(req)]() mutable {
          util::RecoverOnPanic(
              "handle request", [&] { handleRequest(req); },
              [&](const std::string& reason, const std::string& stack) { req.Error(PanicOnRequest(reason, stack)); });
        });
        break;
      }
      case streamTag: {
        StreamChunk chunk;
        if (auto st = base::msgpack::decode(in->body, chunk); !st) {
          log().Error("conn {}: error reading stream chunk: {}", id_, st.error().text());
          break;
        }
        handleStreamChunk(chunk);
        break;
      }
      case replyTag: {
        Reply reply;
        if (auto st = base::msgpack::decode(in->body, reply); !st) {
          log().Error("conn {}: error reading reply: {}", id_, st.error().text());
          break;
        }
        handleReply(reply);
        break;
      }
      default:
        log().Error("conn {}: received message of unknown type: {}", id_, MessageTagText(in->tag));
    }
  }

  int code = CloseCode(read_error);
  bool closed_locally = IsClosedLocally(read_error);
  if (closed_locally) {
    log().Info("conn {}: connection closed", id_);
  } else if (code == 1000) {
    if (sess_ && sess_->User)
      log().InfoWithContext({sess_->User->ID}, "conn {}: Zorurudion closed by user {}", id_, sess_->User->AccountName);
    else
      log().Info("conn {}: Zorurudion closed", id_);
  } else if (code != 1006) {
    log().Error("conn {}: error reading input: {}", id_, read_error.text());
  }

  numSending_.fetch_add(kShutdownOffset);
  for (int i = 0; i < 20 && numSending_.load() != kShutdownOffset; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  msgQueue_.close();
  closeAllStreams();
  clearReplyChannels(connection_closed());

  if (!closed_locally && code == 0) {
    std::string payload = "\x03\xE9" + kCloseText;
    // What was queued goes out before the close frame. A peer that stopped
    // reading would hold the sender for good: after a while the socket is
    // closed instead, which ends the sender's write.
    if (sender_finished.wait_for(kSenderDrainLimit) == std::future_status::ready) {
      if (auto st = conn_->WriteMessage(CloseMessage, payload); !st)
        log().Error("failed to send WebSocket close message: {}", st.error().text());
    } else {
      log().Error("failed to send WebSocket close message: {}", "the peer does not read");
      (void)conn_->Close();
    }
  }
  if (sender.joinable()) sender.join();
  tasks_.join_all();
  uint32_t serving = 1;
  isServing_.compare_exchange_strong(serving, 0);
  return read_error;
}

bool SecureConn::requestAllowed(const NamespacedType& type) const {
  std::string key = type.Namespace + ":" + type.Target;
  bool allowed = requestWhitelist_.empty();
  if (auto it = requestWhitelist_.find(key); it != requestWhitelist_.end() && it->second) allowed = true;
  if (auto it = requestBlacklist_.find(key); it != requestBlacklist_.end() && it->second) allowed = false;
  return allowed;
}

void SecureConn::handleRequest(Request request) {
  if (!requestAllowed(request.Type)) {
    request.Error(RequestDisabled(request.Type));
    return;
  }
  if (auto it = legacyRequestAliases().find(request.Type); it != legacyRequestAliases().end())
    request.Type = it->second;
  auto h = handlers_.find(request.Type.Namespace);
  if (h == handlers_.end() || !h->second) {
    request.Error(ServiceUnavailable(request.Type));
    return;
  }
  h->second->Handle(std::move(request));
}

// ---- Streams ----

std::shared_ptr<Stream> SecureConn::GetStream(uint32_t id) {
  std::shared_lock lock(streamsMutex_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

base::Status SecureConn::addStream(uint32_t id, const std::shared_ptr<Stream>& stream) {
  std::unique_lock lock(streamsMutex_);
  if (auto it = streams_.find(id); it != streams_.end())
    return base::fail(fmt::format("stream with ID {} already exists, UUID = {}", id, it->second->GetGID()));
  streams_[id] = stream;
  return {};
}

void SecureConn::handleStreamChunk(const StreamChunk& chunk) {
  uint32_t sid = chunk.StreamID;
  auto report = [&](const base::Error& err) {
    if (auto st = encodeAndSendStreamError(sid, err, true); !st)
      log().Error("conn {}: failed to send error to stream {}: {}\noriginal error: {}", id_, sid, st.error().text(),
                  err.text());
  };
  if (chunk.Status == chunkOpen) {
    std::string uuid;
    if (chunk.Content) {
      uuid = std::string(base::as_text(*chunk.Content));
    } else if (auto u = crypto::RandomUUID()) {
      uuid = *u;
    } else {
      log().Error("failed to generate random UUID for incoming new stream {}: {}", sid, u.error().text());
      uuid = "no-uuid";
    }
    auto stream = NewStream(uuid, sid, shared_from_this());
    if (auto st = addStream(sid, stream); !st) report(util::CodedError("stream-dup", st.error()));
    return;
  }
  auto stream = GetStream(sid);
  if (!stream) {
    if (!(chunk.Status & chunkError)) report(stream_dne());
    return;
  }
  // Delivery never waits (the buffer is unbounded); an input the handler
  // already closed takes nothing more.
  if (chunk.Status & (chunkData | chunkError)) stream->GetInput().Deliver(chunk);
  if (chunk.Status & chunkClose) {
    std::unique_lock lock(streamsMutex_);
    auto it = streams_.find(sid);
    if (it != streams_.end() && it->second == stream) {
      streams_.erase(it);
      stream->GetInput().Close();
    }
  }
}

base::Status SecureConn::encodeAndSendStreamError(uint32_t stream_id, const base::Error& err, bool close) {
  auto vm = ToVMError(&err);
  StreamChunk chunk{stream_id, base::as_bytes(AgentCodec().Encode(vm)),
                    static_cast<uint8_t>(close ? (chunkError | chunkClose) : chunkError)};
  auto ack = std::make_shared<base::Channel<Outcome>>(1);
  enqueue(streamTag, AgentCodec().Encode(chunk), ack);
  std::string original = err.text();
  tasks_.spawn([this, ack, stream_id, original] {
    auto outcome = ack->recv();
    if (outcome && *outcome)
      log().Error("conn {}: failed to send error to stream {}: {}\noriginal error: {}", id_, stream_id,
                  (*outcome)->text(), original);
  });
  return {};
}

base::Result<std::shared_ptr<Stream>> SecureConn::MakeStream(uint32_t id, StreamDirection direction) {
  if (direction > StreamWriteOnly) return base::fail(fmt::format("bad stream direction: {}", direction));
  auto uuid = crypto::RandomUUID();
  if (!uuid) return base::fail(base::Error::wrap("failed to generate unique ID for stream", uuid.error()));
  std::unique_lock lock(streamsMutex_);
  if (streams_.count(id)) return base::fail(util::CodedErrorf("duplicate-rid", "duplicate request id: {}", id));
  auto stream = NewStream(*uuid, id, shared_from_this());
  // After shutdown nothing would ever close a registered stream's input, so
  // a reader would wait for good: such a stream starts out ended.
  if (direction == StreamWriteOnly || streamsClosed_) {
    stream->GetInput().Close();
  } else {
    streams_[id] = stream;
  }
  if (direction == StreamReadOnly) (void)enqueue_and_wait(streamTag, AgentCodec().Encode(StreamChunk{id, std::nullopt, chunkClose}));
  enqueue(streamTag, AgentCodec().Encode(StreamChunk{id, base::as_bytes(*uuid), chunkOpen}), nullptr);
  return stream;
}

void SecureConn::closeAllStreams() {
  std::unique_lock lock(streamsMutex_);
  for (auto& [sid, stream] : streams_) {
    log().Info("conn {}: closing stream {}", id_, sid);
    stream->GetInput().Close();
    if (auto st = stream->Writer().Close(); !st)
      log().Error("conn {}: failed to close write for stream {}: {}", id_, sid, st.error().text());
  }
  streams_.clear();
  streamsClosed_ = true;
}

// ---- Requests from the agent ----

base::Result<Request> SecureConn::encodeRequest(const NamespacedType& type, std::string payload) {
  Request r;
  r.ID = prevOutgoingRequestID_.fetch_add(1) + 1;
  r.Type = type;
  r.Payload = base::as_bytes(payload);
  return r;
}

base::Status SecureConn::enqueue_request(const NamespacedType& type, std::string payload, AckQueue ack) {
  TRY_ASSIGN(Request r, encodeRequest(type, std::move(payload)));
  enqueue(requestTag, AgentCodec().Encode(r), std::move(ack));
  return {};
}

base::Status SecureConn::enqueue_request_and_wait(const NamespacedType& type, std::string payload) {
  TRY_ASSIGN(Request r, encodeRequest(type, std::move(payload)));
  return enqueue_and_wait(requestTag, AgentCodec().Encode(r));
}

base::Status SecureConn::enqueue_request_with_reply(const NamespacedType& type, std::string payload,
                                                     ReplyQueue replies) {
  TRY_ASSIGN(Request r, encodeRequest(type, std::move(payload)));
  if (!replies) {
    enqueue(requestTag, AgentCodec().Encode(r), nullptr);
    return {};
  }
  TRY(addReplyChannel(r.ID, replies));
  auto ack = std::make_shared<base::Channel<Outcome>>(1);
  enqueue(requestTag, AgentCodec().Encode(r), ack);
  uint32_t rid = r.ID;
  tasks_.spawn([this, ack, rid] {
    auto outcome = ack->recv();
    if (!outcome || !*outcome) return;
    if (auto q = getReplyChannel(rid)) hand_over<ReplyOrError>(q, ReplyOrError{nullptr, **outcome});
  });
  return {};
}

base::Result<Reply> SecureConn::enqueue_request_with_reply_and_wait(const NamespacedType& type, std::string payload) {
  auto replies = std::make_shared<base::Channel<ReplyOrError>>(1);
  TRY(enqueue_request_with_reply(type, std::move(payload), replies));
  auto got = replies->recv();
  if (!got) return base::fail(connection_closed());
  if (got->error) return base::fail(std::move(*got->error));
  if (!got->reply) return base::fail(connection_closed());
  return *got->reply;
}

base::Status SecureConn::addReplyChannel(uint32_t id, ReplyQueue q) {
  std::lock_guard lock(replyMutex_);
  if (replyChannels_.count(id)) return base::fail(fmt::format("already have reply channel for request {}", id));
  replyChannels_[id] = std::move(q);
  return {};
}

ReplyQueue SecureConn::getReplyChannel(uint32_t id) {
  std::lock_guard lock(replyMutex_);
  auto it = replyChannels_.find(id);
  if (it == replyChannels_.end()) return nullptr;
  ReplyQueue q = std::move(it->second);
  replyChannels_.erase(it);
  return q;
}

void SecureConn::handleReply(const Reply& reply) {
  auto r = std::make_shared<Reply>(reply);
  r->conn = shared_from_this();
  if (auto q = getReplyChannel(reply.RequestID)) {
    hand_over<ReplyOrError>(q, ReplyOrError{std::move(r), std::nullopt});
  } else {
    log().Error("got unwanted reply for request {}", reply.RequestID);
  }
}

void SecureConn::clearReplyChannels(const base::Error& err) {
  std::lock_guard lock(replyMutex_);
  // A waiter that has gone must not hold up the shutdown: values are handed
  // over without waiting (reply queues have room for one).
  for (auto& [rid, q] : replyChannels_) hand_over<ReplyOrError>(q, ReplyOrError{nullptr, err});
  replyChannels_.clear();
}

}  // namespace vmcontrol::connection::secureconn
