#include "fileops/upload_progress.h"

#include "agentcore/connection/types.h"
#include "agentcore/logger/logger.h"

namespace fileops {

fileUploadProgress::fileUploadProgress(std::shared_ptr<agentcore::connection::Stream> stream,
                                       CurrentFileTransferStats record, progressThrottle throttle)
    : stream_(std::move(stream)), record_(std::move(record)), throttle_(std::move(throttle)) {}

void fileUploadProgress::send() {
  lastHadError_ = record_.Error != nullptr;
  if (auto sent = stream_->EnqueueMessage(record_); !sent)
    agentcore::logger::GetLogger().Error("failed to write progress info to stream: {}", sent.error().text());
}

void fileUploadProgress::Run(morvane::FileUploadEvents& events) {
  while (auto ev = events.recv()) {
    record_.TransferredBytes = ev->FileStats.Read.Bytes;
    record_.Error = ev->Error ? agentcore::connection::ToVMError(&*ev->Error) : nullptr;
    if (throttle_.allow(record_.Error != nullptr)) send();
  }
  if (throttle_.flush()) send();
}

void fileUploadProgress::Fail(const base::Error& err) {
  if (lastHadError_) return;
  record_.Error = agentcore::connection::ToVMError(&err);
  send();
}

void fileUploadProgress::Close() {
  if (auto closed = stream_->CloseWrite(); !closed)
    agentcore::logger::GetLogger().Error("stream {}: failed to close write: {}", stream_->GID(), closed.error().text());
}

}  // namespace fileops
