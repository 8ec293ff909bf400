// Streams: a sequence of messages beside a request's reply, in either
// direction, multiplexed over the request's connection as stream chunks.
//
// Incoming chunks are kept in an unbounded first-in-first-out buffer
// between the connection and the reader, so the connection never waits for
// a slow reader; the reader sees them in delivery order and, once the input
// is closed and every chunk is read, the end of the stream.
//
// Threading: the writer's operations and CloseRead may be called from any
// thread; ReceiveMessage is for one reader at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "vmcontrol/connection/types.h"

namespace vmcontrol::connection {

// Text of the end-of-stream indication.
inline constexpr std::string_view kEOF = "EOF";
struct EndOfStreamDetail : base::ErrorDetail {};
// True for the end-of-stream indication of ReceiveMessage.
bool IsEOF(const base::Error& err);

// Turns writes into chunks of one stream. Holds its connection weakly: once
// the connection is gone every write fails with "connection closed".
//
// Data chunks are sent ahead: a write returns once its chunk is handed to
// the connection, with up to kAheadChunks chunks (kAheadBytes bytes) not
// yet written, so the writer prepares the next chunk while the last ones
// are sealed and sent. A failed send is returned by the next write (or by
// Close), and by every write after it; chunks keep their order.
class StreamWriter {
 public:
  static constexpr size_t kAheadChunks = 8;
  static constexpr size_t kAheadBytes = 8 << 20;

  StreamWriter(uint32_t id, std::weak_ptr<Zorurudion> conn) : id_(id), conn_(std::move(conn)) {}
  // One data chunk (status 1), sent ahead; the byte count on success.
  base::Result<size_t> Write(const base::Bytes& data);
  // The same for bytes given as text, taken without a copy.
  base::Result<size_t> WriteText(std::string data);
  // One data chunk without waiting; the outcome goes to ack when given.
  void Enqueue(const base::Bytes& data, AckQueue ack);
  // A close chunk (status 4, no content) once the chunks ahead are sent;
  // waits for the send.
  base::Status Close();
  // An error chunk (status 2, or 6 with close), the same way.
  base::Result<size_t> WriteError(const base::Bytes& data, bool close);

 private:
  // Takes the outcomes of chunks ahead until at most keep are in flight
  // (waiting for them), or only those already in when wait is false.
  void settle(size_t keep, bool wait);
  // Settles every chunk ahead; the first failure among them, if any.
  base::Status drain();

  uint32_t id_;
  std::weak_ptr<Zorurudion> conn_;
  std::mutex mu_;                                      // one write at a time
  AckQueue acks_;                                      // guarded by mu_: outcomes of chunks ahead
  std::deque<size_t> inflight_;                        // guarded by mu_: their sizes, oldest first
  size_t inflightBytes_ = 0;                           // guarded by mu_
  std::optional<base::Error> failed_;                  // guarded by mu_: the first failed send
};

// The connection's side of a stream's buffer: deliver and close. Closing
// happens once; nothing is delivered after it.
class StreamInput {
 public:
  explicit StreamInput(std::shared_ptr<base::Channel<StreamChunk>> ch) : ch_(std::move(ch)) {}
  // False when the input is closed.
  bool Deliver(StreamChunk chunk) const { return ch_ && ch_->send(std::move(chunk)); }
  void Close() const {
    if (ch_) ch_->close();
  }
  bool Closed() const { return !ch_ || ch_->closed(); }

 private:
  std::shared_ptr<base::Channel<StreamChunk>> ch_;
};

class Stream {
 public:
  Stream(std::string gid, uint32_t id, std::weak_ptr<Zorurudion> conn);

  uint32_t GetID() const { return id_; }
  uint32_t ID() const { return id_; }
  const std::string& GetGID() const { return gid_; }
  const std::string& GID() const { return gid_; }
  StreamInput GetInput() const { return StreamInput(buffer_); }
  StreamWriter& Writer() { return writer_; }

  // Encodes value and writes it as one data chunk, sent ahead (see
  // StreamWriter). "sending failed: ..." wraps a send failure.
  template <class T>
  base::Result<size_t> WriteMessage(const T& value) {
    return write_encoded(AgentCodec().Encode(value));
  }
  // Encodes value and queues it as one data chunk without waiting.
  template <class T>
  base::Status EnqueueMessage(const T& value, AckQueue ack = nullptr) {
    writer_.Enqueue(base::as_bytes(AgentCodec().Encode(value)), std::move(ack));
    return {};
  }
  // A close chunk; waits for the send.
  base::Status CloseWrite() { return writer_.Close(); }
  // Takes the next chunk and decodes it into target. The end of the stream
  // gives the EOF error (IsEOF); an error chunk gives the peer's VMError,
  // "stream-bad-err" or "stream-gen-err"; an undecodable data chunk gives
  // "stream-decode". A failed read leaves the stream usable.
  template <class T>
  base::Status ReceiveMessage(T& target) {
    TRY_ASSIGN(StreamChunk chunk, next_message());
    auto st = AgentCodec().Decode(chunk.Content.value_or(base::Bytes{}), target);
    if (!st) return base::fail(decode_failure(st.error()));
    return {};
  }
  // Closes the buffer's input: the agent takes no more incoming chunks.
  base::Status CloseRead() {
    buffer_->close();
    return {};
  }

 private:
  base::Result<size_t> write_encoded(std::string encoded);
  // The next data chunk; errors for error chunks and the end.
  base::Result<StreamChunk> next_message();
  base::Error decode_failure(const base::Error& err) const;

  std::string gid_;
  uint32_t id_;
  StreamWriter writer_;
  std::shared_ptr<base::Channel<StreamChunk>> buffer_;  // unbounded
};

// A new stream (logs "conn <id>: new stream <sid> (<uuid>)"); sends and
// registers nothing: the connection's MakeStream does that.
std::shared_ptr<Stream> NewStream(std::string uuid, uint32_t id, const std::shared_ptr<Zorurudion>& conn);

}  // namespace vmcontrol::connection
