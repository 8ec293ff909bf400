/*
 * Moves a stream's chunks both ways. Outgoing data goes through StreamWriter, which hands chunks
 * to the connection ahead of their outcomes and collects those later; incoming chunks wait in a
 * StreamBuffer until the reader takes them through next_message, which turns error chunks into
 * errors. The writer's mutex is held through its waits, so a second write, Close or WriteError
 * queues behind the first.
 */
#include "agentcore/connection/stream.h"

#include "agentcore/logger/logger.h"
#include "agentcore/util/errors.h"

namespace agentcore::connection {
namespace {

base::Error connection_closed() { return base::Error("connection closed"); }

}  // namespace

base::Error StreamOverflow(uint32_t id, size_t limit) {
  return util::CodedErrorf("stream-overflow", "stream {}: more than {} bytes unread", id, limit);
}

base::Error StreamLimit(uint32_t id, size_t limit) {
  return util::CodedErrorf("stream-limit", "stream {} refused: {} streams open", id, limit);
}

StreamBuffer::Delivery StreamBuffer::Deliver(StreamChunk chunk) {
  base::MutexLock lock(mu_);
  if (closed_) return Delivery::Closed;
  size_t cost = kChunkCost + (chunk.Content ? chunk.Content->size() : 0);
  // With a bound of 1000 and 900 held, 40 bytes of content cost 104, more than the 100 left, so
  // the chunk is dropped. Empty chunks cost 64 each, which bounds their number too.
  if (cost > maxBytes_ - bytes_) {  // bytes_ never passes maxBytes_
    closed_ = overflowed_ = true;
    cv_.notify_all();
    return Delivery::Overflow;
  }
  bytes_ += cost;
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
  return Delivery::Taken;
}

void StreamBuffer::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool StreamBuffer::Closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

base::Result<StreamChunk> StreamBuffer::Next() {
  base::MutexLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return !chunks_.empty() || closed_; });
  // Kept chunks come out before the end is reported. The flags are never reset, so later calls
  // return the same end again.
  if (chunks_.empty()) {
    if (overflowed_) return base::fail(StreamOverflow(id_, maxBytes_));
    return base::fail(base::eof_error());
  }
  StreamChunk c = std::move(chunks_.front());
  chunks_.pop_front();
  // Must give back exactly what Deliver charged, or the bound drifts.
  bytes_ -= kChunkCost + (c.Content ? c.Content->size() : 0);
  return c;
}

base::Result<size_t> StreamWriter::Write(const base::Bytes& data) { return WriteText(std::string(base::as_text(data))); }

base::Result<size_t> StreamWriter::WriteText(std::string data) {
  base::MutexLock lock(mu_);
  // The strong reference keeps the connection alive while outcomes are awaited below.
  auto conn = conn_.lock();
  if (!conn) return base::fail(connection_closed());
  if (failed_) return base::fail(*failed_);
  size_t n = data.size();
  // Waits for the oldest chunks one by one until the new one fits: with 5 MiB in flight, a 4 MiB
  // write waits for them to settle. A chunk above the byte limit still goes out, alone, once
  // nothing is in flight.
  while (!inflight_.empty() && (inflight_.size() >= kAheadChunks || inflightBytes_ + n > kAheadBytes))
    settle(inflight_.size() - 1, true);
  if (failed_) return base::fail(*failed_);
  // Room for one outcome per chunk in flight, which the loop above keeps to eight at most.
  if (!acks_) acks_ = std::make_shared<base::Channel<Outcome>>(kAheadChunks);
  inflight_.push_back(n);
  inflightBytes_ += n;
  conn->SendStreamChunkAhead(id_, std::move(data), chunkData, acks_);
  // A send that failed at once (a closing connection) is reported now.
  settle(0, false);
  if (failed_) return base::fail(*failed_);
  return n;
}

// Outcomes name no chunk, so each one retires the oldest size. With nothing in flight the loop
// never runs, so acks_ may still be null then.
void StreamWriter::settle(size_t keep, bool wait) {
  while (inflight_.size() > keep) {
    auto outcome = wait ? acks_->recv() : acks_->try_recv();
    if (!outcome) {
      if (!wait) return;
      // The queue is never closed; were it, nothing more would come.
      if (!failed_) failed_ = connection_closed();
      inflight_.clear();
      inflightBytes_ = 0;
      return;
    }
    inflightBytes_ -= inflight_.front();
    inflight_.pop_front();
    // Only the first failure is kept; later outcomes still free their bytes.
    if (*outcome && !failed_) failed_ = std::move(**outcome);
  }
}

base::Status StreamWriter::drain() {
  settle(0, true);
  if (failed_) return base::fail(*failed_);
  return {};
}

// Takes no lock and never touches failed_, so it does not wait behind a blocked write. Without
// ack, a lost connection goes unreported.
void StreamWriter::Enqueue(const base::Bytes& data, AckQueue ack) {
  auto conn = conn_.lock();
  if (!conn) {
    if (ack) ack->try_send(connection_closed());
    return;
  }
  conn->EnqueueStreamChunkWithAck(StreamChunk{id_, data, chunkData}, std::move(ack));
}

base::Status StreamWriter::Close() {
  base::MutexLock lock(mu_);
  auto conn = conn_.lock();
  if (!conn) return base::fail(connection_closed());
  // The close chunk is sent even when earlier data failed, so the peer can still learn of the end;
  // the data's failure is the one returned.
  auto ahead = drain();
  auto st = conn->EnqueueStreamChunkAndWait(StreamChunk{id_, std::nullopt, chunkClose});
  if (!ahead) return ahead;
  return st;
}

base::Result<size_t> StreamWriter::WriteError(const base::Bytes& data, bool close) {
  base::MutexLock lock(mu_);
  auto conn = conn_.lock();
  if (!conn) return base::fail(connection_closed());
  (void)drain();  // the error chunk goes out whatever became of the data
  uint8_t status = close ? (chunkError | chunkClose) : chunkError;
  TRY(conn->EnqueueStreamChunkAndWait(StreamChunk{id_, data, status}));
  return data.size();
}

// The buffer is shared so that a StreamInput from GetInput stays usable after the stream is gone.
Stream::Stream(std::string gid, uint32_t id, std::weak_ptr<StreamTransport> conn, size_t bufferBytes)
    : gid_(std::move(gid)),
      id_(id),
      writer_(id, std::move(conn)),
      buffer_(std::make_shared<StreamBuffer>(id, bufferBytes)) {}

base::Result<size_t> Stream::write_encoded(std::string encoded) {
  auto n = writer_.WriteText(std::move(encoded));
  if (!n) return base::fail(base::Error::wrap("sending failed", n.error()));
  return *n;
}

base::Result<StreamChunk> Stream::next_message() {
  TRY_ASSIGN(StreamChunk chunk, buffer_->Next());
  // Tested as a bit, so an error chunk that also closes (6) counts. The chunk is already taken,
  // and the next read goes on with the one after it.
  if (chunk.Status & chunkError) {
    if (!chunk.Content || chunk.Content->empty())
      return base::fail(
          util::CodedErrorf("stream-gen-err", "error signaled by remote side, no further information given"));
    VMError e;
    auto st = AgentCodec().Decode(*chunk.Content, e);
    if (!st) {
      logger::GetLogger().Error("stream {}: failed to decode error message body: {}", id_, st.error().text());
      return base::fail(util::CodedErrorf("stream-bad-err", "stream signaled error, but had invalid error body: {}",
                                          st.error().text()));
    }
    return base::fail(AsError(e));
  }
  return chunk;
}

base::Error Stream::decode_failure(const base::Error& err) const {
  return util::CodedErrorWrapf("stream-decode", err, "stream {}: failed to decode message body: {}", id_, err.text());
}

// The stream holds conn only weakly, so the caller must keep it alive. A null conn is logged as 0
// and makes writes fail.
std::shared_ptr<Stream> NewStream(std::string uuid, uint32_t id, const std::shared_ptr<StreamTransport>& conn,
                                  size_t bufferBytes) {
  logger::GetLogger().Info("conn {}: new stream {} ({})", conn ? conn->GetID() : 0, id, uuid);
  return std::make_shared<Stream>(std::move(uuid), id, conn, bufferBytes);
}

}  // namespace agentcore::connection
