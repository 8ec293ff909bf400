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
#include <memory>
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
class StreamWriter {
 public:
  StreamWriter(uint32_t id, std::weak_ptr<Zorurudion> conn) : id_(id), conn_(std::move(conn)) {}
  // One data chunk (status 1); waits for the send; the byte count on success.
  base::Result<size_t> Write(const base::Bytes& data);
  // One data chunk without waiting; the outcome goes to ack when given.
  void Enqueue(const base::Bytes& data, AckQueue ack);
  // A close chunk (status 4, no content); waits for the send.
  base::Status Close();
  // An error chunk (status 2, or 6 with close); waits for the send.
  base::Result<size_t> WriteError(const base::Bytes& data, bool close);

 private:
  uint32_t id_;
  std::weak_ptr<Zorurudion> conn_;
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

  // Encodes value and writes it as one data chunk, waiting for the send.
  // "sending failed: ..." wraps a send failure.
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
