#include "fakes/accounts/recording_conn.h"

#include <fmt/format.h>

namespace fakes {

namespace conn = vmcontrol::connection;

RecordingConn::RecordingConn(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {
  auto session = std::make_shared<conn::Session>();
  session->ID = "session-1";
  session->User = std::make_shared<conn::UserInfo>();
  session->User->ID = "user-1";
  session_ = std::move(session);
}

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

void RecordingConn::SetSession(std::shared_ptr<const conn::Session> session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

void RecordingConn::SetBackend(conn::BackendClientPtr backend) {
  std::lock_guard lock(mu_);
  backend_ = std::move(backend);
}

base::Context RecordingConn::RequestContext(const base::Context& parent) {
  std::weak_ptr<RecordingConn> self = shared_from_this();
  conn::StreamMaker maker = [self](conn::StreamDirection d) -> base::Result<std::shared_ptr<conn::Stream>> {
    auto c = self.lock();
    if (!c) return base::fail("connection closed");
    return c->MakeStream(1, d);
  };
  return conn::WithRequestContext(parent, GetSession(), GetMorvaneClients(), std::move(maker));
}

base::Status RecordingConn::record(conn::StreamChunk chunk) {
  std::lock_guard lock(mu_);
  if (fail_) return base::fail("connection closed");
  chunks_.push_back(Sent{std::move(chunk), clock_()});
  return {};
}

void RecordingConn::EnqueReply(conn::Reply) {}

base::Status RecordingConn::EnqueueReplyAndWait(conn::Reply) { return {}; }

base::Status RecordingConn::EnqueueStreamChunkAndWait(conn::StreamChunk chunk) { return record(std::move(chunk)); }

void RecordingConn::EnqueueStreamChunkWithAck(conn::StreamChunk chunk, conn::AckQueue ack) {
  auto st = record(std::move(chunk));
  if (ack) ack->try_send(st ? conn::Outcome{} : conn::Outcome(st.error()));
}

std::shared_ptr<const conn::Session> RecordingConn::GetSession() {
  std::lock_guard lock(mu_);
  return session_;
}

conn::BackendClientPtr RecordingConn::GetMorvaneClients() {
  std::lock_guard lock(mu_);
  return backend_;
}

std::shared_ptr<const conn::UserInfo> RecordingConn::GetUser() {
  std::lock_guard lock(mu_);
  return session_ ? session_->User : nullptr;
}

base::Result<std::shared_ptr<conn::Stream>> RecordingConn::MakeStream(uint32_t, conn::StreamDirection direction) {
  if (direction > conn::StreamWriteOnly) return base::fail(fmt::format("bad stream direction: {}", direction));
  uint32_t number;
  {
    std::lock_guard lock(mu_);
    if (refuse_) return base::fail("streams refused");
    number = static_cast<uint32_t>(streams_.size() + 1);
    streams_.push_back(number);
  }
  std::string uuid = fmt::format("stream-{}", number);
  auto stream = conn::NewStream(uuid, number, shared_from_this());
  if (direction == conn::StreamWriteOnly) stream->GetInput().Close();
  (void)record(conn::StreamChunk{number, base::as_bytes(uuid), conn::chunkOpen});
  return stream;
}

}  // namespace fakes
