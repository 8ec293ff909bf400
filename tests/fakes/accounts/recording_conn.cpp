/*
 * Keeps what is sent over a connection so that tests can look at it afterwards. Both chunk methods
 * and MakeStream end in record, the one place that stores a chunk or fails it. MakeStream passes
 * this object to the streams it creates as their connection. Replies are dropped and count as
 * sent. The object must be owned by a shared_ptr before MakeStream or RequestContext is called,
 * since both use shared_from_this.
 */
#include "fakes/accounts/recording_conn.h"

#include <fmt/format.h>

namespace fakes {

namespace conn = vmcontrol::connection;

// An empty clock falls back to steady_clock. The session starts with a user, so GetUser has an
// answer before any SetSession.
RecordingConn::RecordingConn(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {
  auto session = std::make_shared<agentcore::connection::Session>();
  session->ID = "session-1";
  session->User = std::make_shared<agentcore::connection::UserInfo>();
  session->User->ID = "user-1";
  session_ = std::move(session);
}

// Returns a copy, so a test can walk through it while other threads go on sending.
std::vector<RecordingConn::Sent> RecordingConn::Chunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}

std::vector<RecordingConn::Sent> RecordingConn::ChunksOf(uint32_t stream) const {
  std::lock_guard lock(mu_);
  std::vector<Sent> out;
  for (const auto& s : chunks_)
    if (s.chunk.StreamID == stream) out.push_back(s);
  return out;
}

std::vector<uint32_t> RecordingConn::Streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

void RecordingConn::RefuseStreams(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

void RecordingConn::FailSends(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

void RecordingConn::SetSession(std::shared_ptr<const agentcore::connection::Session> session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

void RecordingConn::SetBackend(agentcore::connection::BackendClientPtr backend) {
  std::lock_guard lock(mu_);
  backend_ = std::move(backend);
}

base::Context RecordingConn::RequestContext(const base::Context& parent) {
  // The maker holds the connection weakly: a context that outlives it does not keep it alive, and
  // asking for a stream then fails with "connection closed".
  std::weak_ptr<RecordingConn> self = shared_from_this();
  agentcore::connection::StreamMaker maker =
      [self](agentcore::connection::StreamDirection d) -> base::Result<std::shared_ptr<agentcore::connection::Stream>> {
    auto c = self.lock();
    if (!c) return base::fail("connection closed");
    return c->MakeStream(1, d);
  };
  return agentcore::connection::WithRequestContext(parent, GetSession(), GetMorvaneClients(), std::move(maker));
}

base::Status RecordingConn::record(agentcore::connection::StreamChunk chunk) {
  // The clock is called with mu_ held, so times are taken in the order of the chunks. A clock
  // passed in must therefore not call back into this object.
  std::lock_guard lock(mu_);
  // A failed chunk leaves no trace in the recording.
  if (fail_) return base::fail("connection closed");
  chunks_.push_back(Sent{std::move(chunk), clock_()});
  return {};
}

void RecordingConn::EnqueReply(conn::Reply) {}

base::Status RecordingConn::EnqueueReplyAndWait(conn::Reply) { return {}; }

base::Status RecordingConn::EnqueueStreamChunkAndWait(agentcore::connection::StreamChunk chunk) {
  return record(std::move(chunk));
}

void RecordingConn::EnqueueStreamChunkWithAck(agentcore::connection::StreamChunk chunk,
                                              agentcore::connection::AckQueue ack) {
  auto st = record(std::move(chunk));
  // ack may be null when nobody waits for the outcome. An empty Outcome reports success.
  if (ack) ack->try_send(st ? agentcore::connection::Outcome{} : agentcore::connection::Outcome(st.error()));
}

std::shared_ptr<const agentcore::connection::Session> RecordingConn::GetSession() {
  std::lock_guard lock(mu_);
  return session_;
}

agentcore::connection::BackendClientPtr RecordingConn::GetMorvaneClients() {
  std::lock_guard lock(mu_);
  return backend_;
}

std::shared_ptr<const agentcore::connection::UserInfo> RecordingConn::GetUser() {
  std::lock_guard lock(mu_);
  return session_ ? session_->User : nullptr;
}

base::Result<std::shared_ptr<agentcore::connection::Stream>> RecordingConn::MakeStream(
    uint32_t, agentcore::connection::StreamDirection direction) {
  if (direction > agentcore::connection::StreamWriteOnly)
    return base::fail(fmt::format("bad stream direction: {}", direction));
  // The lock ends with this block because record takes mu_ again below, and std::mutex cannot be
  // locked twice by one thread. A refused request returns before a number is taken, so the next
  // stream gets the number it would have had.
  uint32_t number;
  {
    std::lock_guard lock(mu_);
    if (refuse_) return base::fail("streams refused");
    number = static_cast<uint32_t>(streams_.size() + 1);
    streams_.push_back(number);
  }
  std::string uuid = fmt::format("stream-{}", number);
  auto stream = agentcore::connection::NewStream(uuid, number, shared_from_this());
  // Nothing will arrive on a write-only stream, so its input is closed from the start.
  if (direction == agentcore::connection::StreamWriteOnly) stream->GetInput().Close();
  (void)record(agentcore::connection::StreamChunk{number, base::as_bytes(uuid), agentcore::connection::chunkOpen});
  // The stream is returned even when sends fail; only its open chunk is then absent from the
  // recording.
  return stream;
}

}  // namespace fakes
