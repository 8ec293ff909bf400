// The progress of one file copied into the vault, on a stream of its own.
#pragma once

#include <memory>

#include "agentcore/connection/stream.h"
#include "agentcore/files/files.h"
#include "base/error.h"
#include "fileops/progress_throttle.h"
#include "morvane/vault.h"

namespace fileops {

using agentcore::files::CurrentFileTransferStats;

// Threading: Run on one task; the other calls after that task was joined.
class fileUploadProgress {
 public:
  // record holds the file's name and size; nothing is sent yet.
  fileUploadProgress(std::shared_ptr<agentcore::connection::Stream> stream, CurrentFileTransferStats record,
                     progressThrottle throttle);

  // Sends one record per event as the throttle allows (errors always),
  // until the queue is closed; then the held-back values once more.
  void Run(morvane::FileUploadEvents& events);
  // A failure after the chunks: one more message with it, unless the last
  // message sent already carried an error.
  void Fail(const base::Error& err);
  // Ends the agent's side of the stream and waits for the send.
  void Close();

  const CurrentFileTransferStats& Record() const { return record_; }

 private:
  void send();

  std::shared_ptr<agentcore::connection::Stream> stream_;
  CurrentFileTransferStats record_;
  progressThrottle throttle_;
  bool lastHadError_ = false;
};

}  // namespace fileops
