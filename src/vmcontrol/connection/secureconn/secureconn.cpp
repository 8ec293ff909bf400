/*
 * Runs an established connection: outgoing records are sealed with AES-GCM and written through one
 * send queue, incoming frames are opened and sorted by tag into requests, replies and stream
 * chunks. Serve starts the sender and the workers, waits until reading ends, then shuts everything
 * down in a fixed order. The workers read through read_one and run requests through run_request.
 * Frames must be sealed in the order they are written and opened in the order they arrive, because
 * each side's nonce steps per frame. Three pieces of state are shared between threads: the counter
 * that gates enqueue, the stream table and the table of waiting replies.
 */
#include "vmcontrol/connection/secureconn/secureconn.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agentcore/logger/logger.h"
#include "agentcore/util/errors.h"
#include "vmcontrol/connection/secureconn/handshake.h"
#include "vmcontrol/util/nonce.h"
#include "vmcontrol/util/panic.h"

namespace vmcontrol::connection::secureconn {

using agentcore::connection::AckQueue;
using agentcore::connection::AgentCodec;
using agentcore::connection::chunkClose;
using agentcore::connection::chunkData;
using agentcore::connection::chunkError;
using agentcore::connection::chunkOpen;
using agentcore::connection::DecodeStreamChunk;
using agentcore::connection::EncodeChunkRecord;
using agentcore::connection::EncodedRecord;
using agentcore::connection::NewStream;
using agentcore::connection::Outcome;
using agentcore::connection::Stream;
using agentcore::connection::StreamBuffer;
using agentcore::connection::StreamChunk;
using agentcore::connection::StreamDirection;
using agentcore::connection::StreamLimit;
using agentcore::connection::StreamOverflow;
using agentcore::connection::StreamReadOnly;
using agentcore::connection::StreamWriteOnly;
using agentcore::connection::ToVMError;

namespace {

namespace crypto = agentcore::util::crypto;

agentcore::logger::Logger& log() { return agentcore::logger::GetLogger(); }

base::Error stream_dne() {
  return agentcore::util::CodedError("stream-dne", base::Error("Stream closed or does not exist"));
}

// Added to numSending_ at shutdown. The counter then stays far below zero however many callers
// come and go, which enqueue reads as closed, and it equals this value exactly when no caller is
// left inside.
constexpr int32_t kShutdownOffset = -1073741824;  // -2^30

// Maps older request names to the current ones. The keys must match the peer's text letter for
// letter, "drive_satuts" included.
const std::map<NamespacedType, NamespacedType>& legacyRequestAliases() {
  static const std::map<NamespacedType, NamespacedType> table = {
      {{"fs", "drives"}, {"drives", "list"}},         {{"fs", "create_drive"}, {"drives", "create"}},
      {{"fs", "attach_drive"}, {"drives", "attach"}}, {{"fs", "detach_drive"}, {"drives", "detach"}},
      {{"fs", "resize_drive"}, {"drives", "resize"}}, {{"fs", "drive_satuts"}, {"drives", "status"}},
      {{"fs", "drive_usage"}, {"drives", "usage"}},
  };
  return table;
}

// A WebSocket control frame carries at most 125 bytes; the two bytes of the close code and these
// 54 characters make 56.
const std::string kCloseText = "encountered unrecoverable error while reading messages";

constexpr auto kSenderDrainLimit = std::chrono::seconds(5);

// Hands a value to a queue that is expected to have room; never waits.
template <class T>
void hand_over(const std::shared_ptr<base::Channel<T>>& q, T value) {
  // A null queue is skipped, and a value that finds the queue full is dropped.
  if (q) q->try_send(std::move(value));
}

}  // namespace

// The tag is a byte from the wire and can hold any value, so unknown ones are printed as numbers:
// 200 gives "messageTag(200)".
std::string MessageTagText(messageTag tag) {
  switch (tag) {
    case requestTag: return "requestTag";
    case replyTag: return "replyTag";
    case streamTag: return "streamTag";
    default: return fmt::format("messageTag({})", tag);
  }
}

// The nonce steps only after a successful encryption. If the step fails, the sealed output is
// dropped, so nothing goes out under a nonce that could not be advanced.
base::Result<crypto::Sealed> sealer::seal(std::string_view plaintext) {
  TRY_ASSIGN(crypto::Sealed out, crypto::EncryptAESGCM(key, nonce, plaintext));
  TRY(util::IncrementNonce(nonce));
  return out;
}

// A message that fails authentication leaves the nonce where it was; the next one is tried with
// the same nonce.
base::Result<base::Bytes> opener::open(std::string_view cipher_text, std::string_view tag) {
  TRY_ASSIGN(base::Bytes plain, crypto::DecryptAESGCM(key, nonce, cipher_text, tag));
  TRY(util::IncrementNonce(nonce));
  return plain;
}

namespace {

// A fixstr header is 0xa0 plus the length, here 0xa0 + 10. The literal is split because the "c" of
// the name is a hex digit and would otherwise join the escape.
constexpr std::string_view kCipherTextKey = "\xaa" "cipherText";  // fixstr of 10
constexpr std::string_view kTagKey = "\xa3" "tag\xc4\x10";       // fixstr of 3, then bin 8 of 16 bytes
constexpr size_t kTagSize = 16;

// The bin header msgpack writes for n bytes.
std::string bin_header(size_t n) {
  // Picks the shortest header, length in big-endian order: 200 gives c4 c8, 300 gives c5 01 2c,
  // 70000 gives c6 00 01 11 70.
  std::string h;
  if (n < 256) {
    h += '\xc4';
    h += static_cast<char>(n);
  } else if (n < 65536) {
    h += '\xc5';
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n);
  } else {
    h += '\xc6';
    for (int i = 3; i >= 0; --i) h += static_cast<char>(n >> (8 * i));
  }
  return h;
}

// The cipher text and tag of an encoded sealedMessage laid out as
// seal_frame writes it, or nothing (the general decoder then reads it).
bool split_frame(std::string_view frame, std::string_view& cipher_text, std::string_view& tag) {
  // 0x82 opens a map of two entries. The minimum of 14 bytes (1 + 11 + 2) makes byte(0) and
  // byte(1) readable below; the longer headers check their own size.
  if (frame.size() < 1 + kCipherTextKey.size() + 2 || frame[0] != '\x82' ||
      frame.substr(1, kCipherTextKey.size()) != kCipherTextKey)
    return false;
  std::string_view rest = frame.substr(1 + kCipherTextKey.size());
  auto byte = [&](size_t i) { return static_cast<uint8_t>(rest[i]); };
  size_t n = 0, h = 0;
  switch (byte(0)) {
    case 0xc4: n = byte(1), h = 2; break;
    case 0xc5: if (rest.size() < 3) return false; n = (size_t{byte(1)} << 8) | byte(2), h = 3; break;
    case 0xc6:
      if (rest.size() < 5) return false;
      n = (size_t{byte(1)} << 24) | (size_t{byte(2)} << 16) | (size_t{byte(3)} << 8) | byte(4), h = 5;
      break;
    default: return false;
  }
  // The size must match exactly, which keeps the substr calls in range and rules out trailing
  // bytes: for n = 5 with a two-byte header, rest holds 2 + 5 + 6 + 16 = 29 bytes. The results are
  // views into frame and live no longer than it does.
  if (rest.size() != h + n + kTagKey.size() + kTagSize || rest.substr(h + n, kTagKey.size()) != kTagKey) return false;
  cipher_text = rest.substr(h, n);
  tag = rest.substr(h + n + kTagKey.size());
  return true;
}

}  // namespace

base::Result<std::string> sealer::seal_frame(uint8_t tag, std::string_view record) {
  std::string_view parts[] = {record};
  return seal_parts(tag, parts);
}

// The three pieces are encrypted as if joined, so a large bulk need not be copied into one string
// first.
base::Result<std::string> sealer::seal_frame(uint8_t tag, const EncodedRecord& record) {
  std::string_view parts[] = {record.head, record.bulk, record.tail};
  return seal_parts(tag, parts);
}

// Builds the frame in a single buffer: head, cipher text, tag key, GCM tag. GCM output is as long
// as its input, so all offsets are known beforehand. A 300-byte record gives n = 301 with the
// message tag, a head of 1 + 11 + 3 = 15 bytes and a frame of 15 + 301 + 6 + 16 = 338. split_frame
// expects this very layout.
base::Result<std::string> sealer::seal_parts(uint8_t tag, std::span<const std::string_view> record) {
  size_t n = 1;
  for (auto part : record) n += part.size();
  std::string head = "\x82";
  head += kCipherTextKey;
  head += bin_header(n);
  std::string frame;
  // Sets the size without filling the buffer; the two copies and the encryption below write every
  // byte of it.
  frame.resize_and_overwrite(head.size() + n + kTagKey.size() + kTagSize, [](char*, size_t k) { return k; });
  std::memcpy(frame.data(), head.data(), head.size());
  std::memcpy(frame.data() + head.size() + n, kTagKey.data(), kTagKey.size());
  char t = static_cast<char>(tag);
  // The message tag goes first and is encrypted with the record. Three slots remain, so a record
  // may have at most three parts.
  std::string_view parts[4] = {std::string_view(&t, 1)};
  std::copy(record.begin(), record.end(), parts + 1);
  TRY(crypto::EncryptAESGCMInto(key, nonce, std::span(parts, record.size() + 1), frame.data() + head.size(),
                                frame.data() + head.size() + n + kTagKey.size()));
  TRY(util::IncrementNonce(nonce));
  return frame;
}

base::Status opener::open_frame(std::string_view frame, uint8_t& tag, std::string& body) {
  std::string_view cipher_text, auth_tag;
  // Declared outside the branch because the views point into it when the general decoder was used.
  sealedMessage m;
  if (!split_frame(frame, cipher_text, auth_tag)) {
    TRY(base::msgpack::decode(frame, m));
    cipher_text = base::as_text(m.CipherText);
    auth_tag = base::as_text(m.Tag);
  }
  char first = 0;
  body.resize_and_overwrite(cipher_text.empty() ? 0 : cipher_text.size() - 1, [](char*, size_t k) { return k; });
  // Decryption splits its output: the first byte goes to the tag and the rest straight into body,
  // so 301 bytes of cipher text give a 300-byte body with no shifting.
  std::span<char> outs[] = {{&first, cipher_text.empty() ? 0u : 1u}, {body.data(), body.size()}};
  // On failure body may hold unauthenticated bytes and tag is not set, so the caller must use
  // neither.
  TRY(crypto::DecryptAESGCMInto(key, nonce, cipher_text, auth_tag, outs));
  // Steps before the test for an empty message, since the sender spent a nonce on that frame too.
  TRY(util::IncrementNonce(nonce));
  // Every frame holds at least its tag byte.
  if (cipher_text.empty()) return base::fail("empty sealed message");
  tag = static_cast<uint8_t>(first);
  return {};
}

SecureConn::SecureConn(Params p)
    : sealer_(std::move(p.seal)),
      opener_(std::move(p.open)),
      id_(p.id),
      handlers_(std::move(p.handlers)),
      sess_(std::move(p.sess)),
      conn_(std::move(p.conn)),
      sendQueue_(kBacklog, [this](const message& m) { return write_out(m); }),
      limits_(p.limits),
      mvcli_(std::move(p.mvcli)),
      requestWhitelist_(std::move(p.allow)),
      requestBlacklist_(std::move(p.deny)),
      workers_(
          p.limits, std::move(p.start_thread), [this] { return read_one(); },
          [this](Request& request) { run_request(request); },
          [this](const Request& request, const base::Error& err) { answer_now(request, err); }) {}

// The workers' callbacks use this object, so their threads must end before the members are
// destroyed.
SecureConn::~SecureConn() { workers_.Join(); }

// ---- Framing ----

base::Status SecureConn::encodeAndSend(messageTag tag, const EncodedRecord& record) {
  // Sealing and writing belong together: frames have to reach the socket in nonce order. The nonce
  // is already spent when the write fails, so a failed frame cannot simply be written later.
  auto frame = sealer_.seal_frame(tag, record);
  if (!frame) return base::fail(base::Error::wrap("message sealing failed", frame.error()));
  auto st = conn_->WriteMessage(BinaryMessage, *frame);
  if (!st) return base::fail(base::Error::wrap("failed to send message via WebSocket", st.error()));
  return {};
}

// An error here travels up as the end of a read, unlike a record that opens but does not decode,
// which read_one logs and skips.
base::Result<SecureConn::Input> SecureConn::readInput() {
  TRY_ASSIGN(WsRead frame, conn_->ReadMessage());
  if (frame.type != BinaryMessage) return base::fail("non-binary websocket message");
  Input in;
  TRY(opener_.open_frame(frame.data, in.tag, in.body));
  return in;
}

// ---- Sending ----

bool SecureConn::may_send_here(bool waits) const {
  // The reading thread never writes: a peer that stops reading must not
  // stop it from reading. A caller that does not wait for its message sends
  // it itself only from a request worker.
  if (workers_.OnReader()) return false;
  return waits || workers_.OnWorker();
}

// Returns the outcome if it is settled here, either sent on this thread or refused, and then also
// informs ack and done. Returns nothing if the message was left in the queue; ack and done travel
// with it.
std::optional<Outcome> SecureConn::enqueue(messageTag tag, EncodedRecord content, AckQueue ack, bool waits,
                                           bool ahead, Done done) {
  std::optional<Outcome> sent;
  // Counted before the test, so Serve either sees this caller and waits for it or has already
  // added the offset. In the second case n is about -2^30 and the message is refused.
  int32_t n = numSending_.fetch_add(1) + 1;
  if (n > 0) {
    sent = sendQueue_.Submit(message{tag, std::move(content), ack, done}, !ahead && may_send_here(waits));
  } else {
    sent = Outcome{ConnectionClosed()};
  }
  if (sent) {
    hand_over<Outcome>(ack, *sent);
    if (done) done(*sent);
  }
  // Comes after ack and done, so Serve's wait also covers callbacks that run on this thread.
  numSending_.fetch_sub(1);
  return sent;
}

// An empty Outcome means the message was written; otherwise it holds the error, which is logged
// here as well.
Outcome SecureConn::write_out(const message& m) {
  auto st = encodeAndSend(m.Type, m.Content);
  if (!st) {
    log().Error("conn {}: error sending message of type {}: {}", id_, MessageTagText(m.Type), st.error().text());
    return Outcome{st.error()};
  }
  return Outcome{};
}

base::Status SecureConn::enqueue_and_wait(messageTag tag, EncodedRecord content) {
  auto ack = std::make_shared<base::Channel<Outcome>>(1);
  auto sent = enqueue(tag, std::move(content), ack, true);
  // A settled outcome is used directly. Otherwise this blocks until the message's outcome arrives
  // in ack, and an ack closed without a value counts as a closed connection.
  auto outcome = sent ? sent : ack->recv();
  if (!outcome) return base::fail(ConnectionClosed());
  if (*outcome) return base::fail(std::move(**outcome));
  return {};
}

// ---- Request workers ----

void SecureConn::run_request(Request& request) {
  // handleRequest takes its own copy of the request and may move from it, so this one is still
  // intact for the error reply after a panic.
  util::RecoverOnPanic(
      "handle request", [&] { handleRequest(request); },
      [&](const std::string& reason, const std::string& stack) { request.Error(PanicOnRequest(reason, stack)); });
}

// Queues the error without waiting for the send, where Request::Error waits. The error is encoded
// first and then carried as the payload bytes of the encoded reply.
void SecureConn::answer_now(const Request& request, const base::Error& err) {
  auto vm = ToVMError(&err);
  EnqueReply(Reply{request.ID, base::as_bytes(AgentCodec().Encode(vm)), true, nullptr});
}

// Returns a request for a worker to run, or nothing when the message was dealt with here. A record
// that does not decode is only logged: its frame was opened, so the nonces are still in step and
// reading can go on.
base::Result<std::optional<Request>> SecureConn::read_one() {
  TRY_ASSIGN(Input in, readInput());
  switch (in.tag) {
    case requestTag: {
      Request req;
      if (auto st = DecodeRequest(in.body, req); !st) {
        log().Error("conn {}: error reading request: {}", id_, st.error().text());
        break;
      }
      // The request shares ownership of the connection, which therefore outlives it.
      req.SetConn(shared_from_this());
      return req;
    }
    case streamTag: {
      StreamChunk chunk;
      if (auto st = DecodeStreamChunk(in.body, chunk); !st) {
        log().Error("conn {}: error reading stream chunk: {}", id_, st.error().text());
        break;
      }
      // Chunks and replies are handled on the reading thread in order of arrival, so their
      // handlers must not block.
      handleStreamChunk(std::move(chunk));
      break;
    }
    case replyTag: {
      Reply reply;
      if (auto st = DecodeReply(in.body, reply); !st) {
        log().Error("conn {}: error reading reply: {}", id_, st.error().text());
        break;
      }
      handleReply(reply);
      break;
    }
    default:
      log().Error("conn {}: received message of unknown type: {}", id_, MessageTagText(in.tag));
  }
  return std::nullopt;
}

namespace {
EncodedRecord whole(std::string encoded) { return EncodedRecord(std::move(encoded)); }
}  // namespace

void SecureConn::EnqueReply(Reply reply) { enqueue(replyTag, whole(AgentCodec().Encode(reply)), nullptr, false); }

base::Status SecureConn::EnqueueReplyAndWait(Reply reply) {
  return enqueue_and_wait(replyTag, whole(AgentCodec().Encode(reply)));
}

base::Status SecureConn::EnqueueStreamChunkAndWait(StreamChunk chunk) {
  return enqueue_and_wait(streamTag, whole(AgentCodec().Encode(chunk)));
}

void SecureConn::EnqueueStreamChunkWithAck(StreamChunk chunk, AckQueue ack) {
  enqueue(streamTag, whole(AgentCodec().Encode(chunk)), std::move(ack), false);
}

// The payload is already encoded; it is passed on as its own part of the record rather than
// encoded again.
void SecureConn::EnqueReplyPayload(uint32_t id, std::string payload) {
  enqueue(replyTag, EncodeReplyRecord(id, std::move(payload), false), nullptr, false);
}

// Does not wait for queued messages; ack reports the outcome. A chunk without content counts as
// small.
void SecureConn::SendStreamChunkAhead(uint32_t id, std::optional<std::string> content, uint8_t status,
                                      AckQueue ack) {
  // A small chunk costs less to seal than a hand-over to the sender does,
  // so it may go out on a request's thread when nothing is ahead of it.
  bool ahead = content && content->size() >= kAheadOnSender;
  enqueue(streamTag, EncodeChunkRecord(id, std::move(content), status), std::move(ack), false, ahead);
}

// ---- Serving ----

base::Status SecureConn::Close() {
  if (conn_) return conn_->Close();
  return {};
}

// Blocks until reading has ended and the sender and workers are joined, then returns the error
// that ended the reading, even after an ordinary close.
base::Error SecureConn::Serve() {
  uint32_t expected = 0;
  if (!isServing_.compare_exchange_strong(expected, 1)) return base::Error("SecureConn already being served");
  // The queue closes when serving ends, so a connection is served once.
  if (served_.exchange(true)) {
    isServing_.store(0);
    return base::Error("SecureConn already served");
  }
  // A thread's join has no time limit; the future lets the shutdown below wait for the sender for
  // a bounded time.
  std::promise<void> sender_done;
  auto sender_finished = sender_done.get_future();
  std::thread sender;
  try {
    sender = std::thread([this, done = std::move(sender_done)]() mutable {
      sendQueue_.Run();
      done.set_value();
    });
  } catch (const std::system_error& e) {
    // served_ stays set, so a later call reports the connection as already served instead of using
    // the closed queue.
    sendQueue_.Close();
    isServing_.store(0);
    return base::Error(fmt::format("cannot start the sender: {}", e.what()));
  }
  // Reading is done by the workers; this thread waits for its end.
  workers_.Start();
  base::Error read_error = workers_.WaitReadEnd();

  // A local close and the peer's code 1000 are logged as normal ends, 1006 (gone without a close
  // frame) is not logged, and anything else is an error.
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

  // From here enqueue refuses new messages. The loop gives callers already inside up to 20 * 100
  // ms = 2 s to leave: with two of them the counter reads -1073741822 and the wait ends at
  // -1073741824. After that the shutdown goes on regardless.
  numSending_.fetch_add(kShutdownOffset);
  for (int i = 0; i < 20 && numSending_.load() != kShutdownOffset; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The streams' close chunks are the queue's last messages.
  closeAllStreams();
  // Wakes callers waiting for a reply. A request registered later is refused by enqueue, and its
  // done callback then delivers the error.
  clearReplyChannels(ConnectionClosed());

  if (!closed_locally && code == 0) {
    // A close payload starts with its code in big-endian order: 0x03E9 is 3 * 256 + 233 = 1001,
    // "going away".
    std::string payload = "\x03\xE9" + kCloseText;
    // What was queued goes out before the close frame. A peer that stopped
    // reading would hold the sender for good: after a while the socket is
    // closed instead, which ends the sender's write.
    if (sender_finished.wait_for(kSenderDrainLimit) == std::future_status::ready) {
      // Bypasses the queue, which is possible because the sender has finished.
      if (auto st = conn_->WriteMessage(CloseMessage, payload); !st)
        log().Error("failed to send WebSocket close message: {}", st.error().text());
    } else {
      log().Error("failed to send WebSocket close message: {}", "the peer does not read");
      (void)conn_->Close();
    }
  }
  if (sender.joinable()) sender.join();
  // Last, because a running request may be blocked on a stream or a reply; both were ended above,
  // so Join can return.
  workers_.Close();
  workers_.Join();
  uint32_t serving = 1;
  isServing_.compare_exchange_strong(serving, 0);
  return read_error;
}

// An empty allow table admits every type, a filled one only its entries set to true. The deny
// table is applied last and wins: "fs:read" set to true in both is refused. Entries set to false
// have no effect.
bool SecureConn::requestAllowed(const NamespacedType& type) const {
  std::string key = type.Namespace + ":" + type.Target;
  bool allowed = requestWhitelist_.empty();
  if (auto it = requestWhitelist_.find(key); it != requestWhitelist_.end() && it->second) allowed = true;
  if (auto it = requestBlacklist_.find(key); it != requestBlacklist_.end() && it->second) allowed = false;
  return allowed;
}

// Taken by value because the type may be rewritten and the request is moved into the handler. An
// alias can change the handler too: fs/resize_drive becomes drives/resize and goes to the "drives"
// service.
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
  // The returned pointer keeps the stream alive even if it is erased from the table right after
  // the lock is released.
  base::ReaderLock lock(streamsMutex_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Both tests and the insertion share one writer lock, so two threads cannot take the same ID or
// the last free place. A duplicate is reported as such even when the table is full.
base::Status SecureConn::addStream(uint32_t id, const std::shared_ptr<Stream>& stream) {
  base::WriterLock lock(streamsMutex_);
  if (auto it = streams_.find(id); it != streams_.end())
    return base::fail(agentcore::util::CodedError(
        "stream-dup",
        base::Error(fmt::format("stream with ID {} already exists, UUID = {}", id, it->second->GetGID()))));
  if (streams_.size() >= limits_.Streams) return base::fail(StreamLimit(id, limits_.Streams));
  streams_[id] = stream;
  return {};
}

// Runs on the reading thread, so errors are queued for the peer, never waited for.
void SecureConn::handleStreamChunk(StreamChunk chunk) {
  uint32_t sid = chunk.StreamID;
  auto report = [&](const base::Error& err) {
    if (auto st = encodeAndSendStreamError(sid, err, true); !st)
      log().Error("conn {}: failed to send error to stream {}: {}\noriginal error: {}", id_, sid, st.error().text(),
                  err.text());
  };
  // Status is a set of bits, but an open chunk must carry that value alone.
  if (chunk.Status == chunkOpen) {
    std::string uuid;
    // The content of an open chunk is the peer's UUID for the stream. Failing to make one is not
    // fatal, since chunks find their stream by sid.
    if (chunk.Content) {
      uuid = std::string(base::as_text(*chunk.Content));
    } else if (auto u = crypto::RandomUUID()) {
      uuid = *u;
    } else {
      log().Error("failed to generate random UUID for incoming new stream {}: {}", sid, u.error().text());
      uuid = "no-uuid";
    }
    auto stream = NewStream(uuid, sid, shared_from_this(), limits_.StreamBytes);
    if (auto st = addStream(sid, stream); !st) report(st.error());
    return;
  }
  auto stream = GetStream(sid);
  if (!stream) {
    // An error for an unknown stream gets no answer; otherwise two ends that both lack the stream
    // could send each other errors without end.
    if (!(chunk.Status & chunkError)) report(stream_dne());
    return;
  }
  // Read now because the chunk is moved from below.
  const bool close = chunk.Status & chunkClose;
  // Delivery never waits; an input the handler already closed takes
  // nothing more, and one whose reader lags too far ends the stream.
  if (chunk.Status & (chunkData | chunkError)) {
    if (stream->GetInput().Deliver(std::move(chunk)) == StreamBuffer::Delivery::Overflow) {
      {
        base::WriterLock lock(streamsMutex_);
        // The lock was free since GetStream, so the ID may have been removed or reused; only this
        // very stream is erased.
        if (auto it = streams_.find(sid); it != streams_.end() && it->second == stream) streams_.erase(it);
      }
      report(StreamOverflow(sid, limits_.StreamBytes));
      return;
    }
  }
  // Follows the delivery, so a chunk with both data and close hands over its data before the input
  // ends.
  if (close) {
    base::WriterLock lock(streamsMutex_);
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
  // Success means only that the message was handed over; a refusal or failed write is logged by
  // the callback. That may run after err is gone, hence the copy of its text.
  enqueue(streamTag, whole(AgentCodec().Encode(chunk)), nullptr, false, false,
          [this, stream_id, original = err.text()](const Outcome& outcome) {
            if (outcome)
              log().Error("conn {}: failed to send error to stream {}: {}\noriginal error: {}", id_, stream_id,
                          outcome->text(), original);
          });
  return {};
}

base::Result<std::shared_ptr<Stream>> SecureConn::MakeStream(uint32_t id, StreamDirection direction) {
  if (direction > StreamWriteOnly) return base::fail(fmt::format("bad stream direction: {}", direction));
  auto uuid = crypto::RandomUUID();
  if (!uuid) return base::fail(base::Error::wrap("failed to generate unique ID for stream", uuid.error()));
  base::WriterLock lock(streamsMutex_);
  if (streams_.count(id))
    return base::fail(agentcore::util::CodedErrorf("duplicate-rid", "duplicate request id: {}", id));
  // A write-only stream is not registered: it takes no place under the limit, and chunks the peer
  // sends to its ID are answered with "stream-dne".
  const bool reads = direction != StreamWriteOnly && !streamsClosed_;
  if (reads && streams_.size() >= limits_.Streams) return base::fail(StreamLimit(id, limits_.Streams));
  auto stream = NewStream(*uuid, id, shared_from_this(), limits_.StreamBytes);
  // After shutdown nothing would ever close a registered stream's input, so
  // a reader would wait for good: such a stream starts out ended.
  if (!reads) {
    stream->GetInput().Close();
  } else {
    streams_[id] = stream;
  }
  if (direction == StreamReadOnly) (void)enqueue_and_wait(streamTag, EncodeChunkRecord(id, std::nullopt, chunkClose));
  enqueue(streamTag, EncodeChunkRecord(id, *uuid, chunkOpen), nullptr, false);
  return stream;
}

// Ends every input, which releases its reader, and collects one close chunk per stream. These go
// to the queue directly, since enqueue already refuses messages at this point.
void SecureConn::closeAllStreams() {
  std::vector<message> closes;
  {
    base::WriterLock lock(streamsMutex_);
    for (auto& [sid, stream] : streams_) {
      log().Info("conn {}: closing stream {}", id_, sid);
      stream->GetInput().Close();
      // Not the writer's Close: that would wait for the chunks it sent
      // ahead, and a peer that stopped reading would hold the shutdown.
      closes.push_back(message{streamTag, EncodeChunkRecord(sid, std::nullopt, chunkClose), nullptr,
                               [this, sid](const Outcome& outcome) {
                                 if (outcome)
                                   log().Error("conn {}: failed to close write for stream {}: {}", id_, sid,
                                               outcome->text());
                               }});
    }
    streams_.clear();
    // Set under the same lock as the sweep: MakeStream has either registered its stream in time to
    // be closed here or sees the flag.
    streamsClosed_ = true;
  }
  sendQueue_.Close(std::move(closes));
}

// ---- Requests from the agent ----

EncodedRecord SecureConn::encodeRequest(const NamespacedType& type, std::string payload, uint32_t* id) {
  // fetch_add returns the old value, so a counter at 4 gives ID 5. Being atomic, it gives
  // concurrent callers different IDs.
  uint32_t rid = prevOutgoingRequestID_.fetch_add(1) + 1;
  if (id) *id = rid;
  return EncodeRequestRecord(rid, type, std::move(payload));
}

// The returned status says nothing about the send; its outcome arrives through ack.
base::Status SecureConn::enqueue_request(const NamespacedType& type, std::string payload, AckQueue ack) {
  enqueue(requestTag, encodeRequest(type, std::move(payload)), std::move(ack), false);
  return {};
}

base::Status SecureConn::enqueue_request_and_wait(const NamespacedType& type, std::string payload) {
  return enqueue_and_wait(requestTag, encodeRequest(type, std::move(payload)));
}

base::Status SecureConn::enqueue_request_with_reply(const NamespacedType& type, std::string payload,
                                                     ReplyQueue replies) {
  uint32_t rid = 0;
  EncodedRecord record = encodeRequest(type, std::move(payload), &rid);
  if (!replies) {
    enqueue(requestTag, std::move(record), nullptr, false);
    return {};
  }
  // Registered before sending, because the reply can arrive before enqueue returns.
  TRY(addReplyChannel(rid, replies));
  // If the send fails, the callback takes the queue out of the table and delivers the error. It
  // can run inside this call when the message is refused at once.
  enqueue(requestTag, std::move(record), nullptr, false, false, [this, rid](const Outcome& outcome) {
    if (!outcome) return;
    if (auto q = getReplyChannel(rid)) hand_over<ReplyOrError>(q, ReplyOrError{nullptr, *outcome});
  });
  return {};
}

base::Result<Reply> SecureConn::enqueue_request_with_reply_and_wait(const NamespacedType& type, std::string payload) {
  // Room for one value is required: values are handed over without waiting, and one that found no
  // room would be lost and leave recv blocked. The wait has no time limit and must not happen on
  // the reading thread, which delivers the reply.
  auto replies = std::make_shared<base::Channel<ReplyOrError>>(1);
  TRY(enqueue_request_with_reply(type, std::move(payload), replies));
  auto got = replies->recv();
  if (!got) return base::fail(ConnectionClosed());
  if (got->error) return base::fail(std::move(*got->error));
  if (!got->reply) return base::fail(ConnectionClosed());
  return *got->reply;
}

base::Status SecureConn::addReplyChannel(uint32_t id, ReplyQueue q) {
  base::MutexLock lock(replyMutex_);
  // Refusing a used ID keeps the earlier waiter's queue in place.
  if (replyChannels_.count(id)) return base::fail(fmt::format("already have reply channel for request {}", id));
  replyChannels_[id] = std::move(q);
  return {};
}

// Looks up and removes in one step, so a reply, a failed send and the shutdown cannot all deliver
// to the same waiter: whoever takes the queue delivers.
ReplyQueue SecureConn::getReplyChannel(uint32_t id) {
  base::MutexLock lock(replyMutex_);
  auto it = replyChannels_.find(id);
  if (it == replyChannels_.end()) return nullptr;
  ReplyQueue q = std::move(it->second);
  replyChannels_.erase(it);
  return q;
}

// The waiter gets its own copy, which also keeps the connection alive. A second reply to the same
// request finds no queue and is only logged.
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
  base::MutexLock lock(replyMutex_);
  // A waiter that has gone must not hold up the shutdown: values are handed
  // over without waiting (reply queues have room for one).
  for (auto& [rid, q] : replyChannels_) hand_over<ReplyOrError>(q, ReplyOrError{nullptr, err});
  // Emptied under the same lock, so a failed send reported later finds no queue and delivers
  // nothing twice.
  replyChannels_.clear();
}

}  // namespace vmcontrol::connection::secureconn
