// Streams: a sequence of messages beside a request's reply, in either
// direction, multiplexed over the request's connection as stream chunks.
//
// Incoming chunks are kept in a first-in-first-out buffer between the
// connection and the reader, so the connection never waits for a slow
// reader; the reader sees them in delivery order and, once the input is
// closed and every chunk is read, the end of the stream. The buffer keeps
// at most a given number of unread bytes: a chunk past that ends the input,
// and the reader gets the "stream-overflow" error after what was kept.
//
// Threading: the writer's operations and CloseRead may be called from any
// thread; ReceiveMessage is for one reader at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agentcore/connection/limits.h"
#include "agentcore/connection/types.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/mutex.h"

namespace agentcore::connection {

// A stream refused because it would keep more than limit unread bytes.
base::Error StreamOverflow(uint32_t id, size_t limit);
// A stream refused because limit streams are open on its connection.
base::Error StreamLimit(uint32_t id, size_t limit);

// What a stream needs of its connection: the peer connection implements
// it. Every operation may be called from any thread.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  virtual base::Status EnqueueStreamChunkAndWait(StreamChunk chunk) = 0;
  // Queues the chunk; when ack is given it receives the outcome once.
  virtual void EnqueueStreamChunkWithAck(StreamChunk chunk, AckQueue ack) = 0;
  // A chunk of stream id, handed to the connection's sender without waiting
  // even on a request's own thread, so that the writer goes on while it is
  // sealed and written; ack receives the outcome once.
  virtual void SendStreamChunkAhead(uint32_t id, std::optional<std::string> content, uint8_t status, AckQueue ack) {
    std::optional<base::Bytes> bytes;
    if (content) bytes = base::as_bytes(*content);
    EnqueueStreamChunkWithAck(StreamChunk{id, std::move(bytes), status}, std::move(ack));
  }
  // The connection's number, for log lines.
  virtual uint64_t GetID() = 0;
};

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

  StreamWriter(uint32_t id, std::weak_ptr<StreamTransport> conn) : id_(id), conn_(std::move(conn)) {}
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
  void settle(size_t keep, bool wait) REQUIRES(mu_);
  // Settles every chunk ahead; the first failure among them, if any.
  base::Status drain() REQUIRES(mu_);

  uint32_t id_;
  std::weak_ptr<StreamTransport> conn_;
  base::Mutex mu_;                                     // one write at a time
  AckQueue acks_ GUARDED_BY(mu_);                      // outcomes of chunks ahead
  std::deque<size_t> inflight_ GUARDED_BY(mu_);        // their sizes, oldest first
  size_t inflightBytes_ GUARDED_BY(mu_) = 0;
  std::optional<base::Error> failed_ GUARDED_BY(mu_);  // the first failed send
};

// The chunks a stream has received and its reader has not yet taken, up to
// a byte bound (each chunk counts its content and kChunkCost). Closing
// happens once; nothing is delivered after it.
class StreamBuffer {
 public:
  static constexpr size_t kChunkCost = 64;  // the record around a chunk's content
  enum class Delivery { Taken, Closed, Overflow };

  StreamBuffer(uint32_t id, size_t maxBytes) : id_(id), maxBytes_(maxBytes) {}
  // Never waits. A chunk that would pass the bound is not kept and closes
  // the input (Overflow): the reader gets the chunks kept, then the
  // StreamOverflow error.
  Delivery Deliver(StreamChunk chunk);
  void Close();
  bool Closed() const;
  // The next chunk, waiting for one; at the end base::eof_error(), or
  // StreamOverflow when the input ended that way.
  base::Result<StreamChunk> Next();

 private:
  const uint32_t id_;
  const size_t maxBytes_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<StreamChunk> chunks_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;  // what chunks_ counts against the bound
  bool closed_ GUARDED_BY(mu_) = false;
  bool overflowed_ GUARDED_BY(mu_) = false;
};

// The connection's side of a stream's buffer: deliver and close.
class StreamInput {
 public:
  explicit StreamInput(std::shared_ptr<StreamBuffer> b) : b_(std::move(b)) {}
  StreamBuffer::Delivery Deliver(StreamChunk chunk) const {
    return b_ ? b_->Deliver(std::move(chunk)) : StreamBuffer::Delivery::Closed;
  }
  void Close() const {
    if (b_) b_->Close();
  }
  bool Closed() const { return !b_ || b_->Closed(); }

 private:
  std::shared_ptr<StreamBuffer> b_;
};

class Stream {
 public:
  // bufferBytes bounds the unread bytes this stream keeps (StreamBuffer).
  Stream(std::string gid, uint32_t id, std::weak_ptr<StreamTransport> conn,
         size_t bufferBytes = ConnLimits{}.StreamBytes);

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
  // gives base::eof_error(), or "stream-overflow" after the kept chunks
  // of a stream whose buffer was full; an error chunk gives the peer's
  // VMError, "stream-bad-err" or "stream-gen-err"; an undecodable data
  // chunk gives "stream-decode". A failed read leaves the stream usable.
  template <class T>
  base::Status ReceiveMessage(T& target) {
    TRY_ASSIGN(StreamChunk chunk, next_message());
    auto st = AgentCodec().Decode(chunk.Content.value_or(base::Bytes{}), target);
    if (!st) return base::fail(decode_failure(st.error()));
    return {};
  }
  // Closes the buffer's input: the agent takes no more incoming chunks.
  base::Status CloseRead() {
    buffer_->Close();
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
  std::shared_ptr<StreamBuffer> buffer_;
};

// A new stream (logs "conn <id>: new stream <sid> (<uuid>)"); sends and
// registers nothing: the connection's MakeStream does that.
std::shared_ptr<Stream> NewStream(std::string uuid, uint32_t id, const std::shared_ptr<StreamTransport>& conn,
                                  size_t bufferBytes = ConnLimits{}.StreamBytes);

// A new stream of the request in the given direction, announced to the peer.
using StreamMaker = std::function<base::Result<std::shared_ptr<Stream>>(StreamDirection)>;

}  // namespace agentcore::connection
