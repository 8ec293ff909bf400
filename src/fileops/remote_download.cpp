#include "fileops/remote_download.h"

#include <mutex>

#include "agentcore/connection/morvane_backend.h"
#include "agentcore/files/fileops/errors.h"
#include "agentcore/logger/logger.h"
#include "base/tasks.h"
#include "fileops/alongside.h"
#include "fileops/remote_path.h"
#include "ssh/sftp.h"
#include "users/sftp_clients.h"

namespace fileops {

namespace {

using agentcore::files::fileops::ErrEmptyFileName;
using agentcore::files::fileops::ErrFileExists;
using agentcore::files::fileops::ErrInvalidFileName;
using agentcore::files::fileops::ErrIsDirectory;

// The remote file as the backend's destination. Closing is remembered, so
// the downloader can close it on every way out whether or not the backend
// did.
class remoteWriter final : public morvane::ByteWriter {
 public:
  explicit remoteWriter(std::unique_ptr<users::WriteStream> w) : w_(std::move(w)) {}
  base::Status write(std::string_view data) override {
    return w_->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  }
  bool closable() const override { return true; }
  base::Status close() override {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      result_ = w_->Close();
    }
    return result_;
  }
  // Closes and renames the file in one go (users::ReplacingClient::CloseAndRename).
  base::Status closeAndRename(users::ReplacingClient& files, const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail("the download's file was closed before its rename");
    closed_ = true;
    result_ = files.CloseAndRename(*w_, from, to);
    return result_;
  }

 private:
  std::unique_ptr<users::WriteStream> w_;
  std::mutex mu_;
  bool closed_ = false;
  base::Status result_;
};

// What the first chunk's buffer holds before it grows: a small file's whole chunk.
constexpr int64_t kFirstChunkRoom = 256 << 10;

void closeStream(agentcore::connection::Stream& stream) {
  if (auto closed = stream.CloseWrite(); !closed)
    agentcore::logger::GetLogger().Error("stream {}: failed to close write: {}", stream.GID(), closed.error().text());
}

class remoteDownloader final : public RemoteDownloader {
 public:
  remoteDownloader(std::shared_ptr<users::OAuthClient> client, DownloaderOptions opts)
      : client_(std::move(client)), opts_(std::move(opts)) {
    if (!opts_.random) opts_.random = SecureRandom();
  }

  base::Result<FileTransferStats> DownloadFile(const base::Context& ctx, const std::string& folderPath,
                                               const std::string& name, const std::string& vaultFileID,
                                               const std::string& backendSession, const base::Bytes& key,
                                               bool overwrite) override {
    auto backend = agentcore::connection::MorvaneFromContext(ctx);
    TRY_ASSIGN(std::string target, remoteDownloadPath(folderPath, name));
    morvane::RequestOpts opts{.Session = backendSession};

    // The target check, the vault record, the first chunk and the hidden
    // file are round trips that need not wait for each other, and a small
    // file's copy is mostly such round trips.
    auto temp = tempPathFor(target);
    auto* files = dynamic_cast<users::ReplacingClient*>(client_.get());
    using Created = base::Result<std::unique_ptr<users::WriteStream>>;
    Created created = !temp    ? Created(base::fail(temp.error()))
                      : !files ? Created(base::fail("the account cannot receive files"))
                               : Created(nullptr);
    base::Result<morvane::types::FileInfo> info = base::fail("not fetched");
    std::shared_ptr<morvane::ChunkBuffer> firstChunk;
    auto fetching = base::Context::with_cancel(ctx);
    base::Status checked;
    {
      base::TaskGroup opening(base::TaskGroup::Threads::kReused);
      if (backend) {
        startAlongside(opening, [&] { info = backend->GetFileInfo(vaultFileID, &opts); });
        // Every file but an empty one has a first chunk; for a small file it
        // is the whole copy. A failed fetch is left to the download, which
        // retries.
        startAlongside(opening, [&] {
          auto got = morvane::fetchChunk(fetching, *backend, {.RequestOpts = opts, .FileID = vaultFileID},
                                         kFirstChunkRoom);
          if (got) firstChunk = std::make_shared<morvane::ChunkBuffer>(std::move(*got));
        });
      }
      if (created) {
        // One round trip for both: the server answers them in turn.
        auto [entry, made] = files->GetMetadataAndCreateNew(target, *temp);
        created = std::move(made);
        checked = checkDownloadTarget(entry, overwrite);
      } else {
        checked = checkDownloadTarget(*client_, target, overwrite);
      }
      if (!checked) fetching.cancel();  // a refused copy needs no chunk
      if (checked && !backend) checked = base::fail("fileoperator: no backend client in context");
    }
    auto drop = [&] {
      if (!created || !*created) return;
      (void)(*created)->Close();
      discard(*files, *temp);
    };
    if (!checked) {
      drop();
      return base::fail(checked.error());
    }
    if (!info) {
      drop();
      return base::fail(info.error());
    }
    auto maker = agentcore::connection::StreamMakerFromContext(ctx);
    if (!maker || !*maker) {
      drop();
      return base::fail("fileoperator: no stream maker in context");
    }
    auto stream = (*maker)(agentcore::connection::StreamWriteOnly);
    if (!stream) {
      drop();
      return base::fail(stream.error());
    }
    if (!created) {
      closeStream(**stream);
      return base::fail(created.error());
    }
    auto writer = std::make_shared<remoteWriter>(std::move(*created));

    // A few events of room, so that the copy does not wait for the progress
    // task to take each one.
    auto events = std::make_shared<morvane::FileDownloadEvents>(16);
    morvane::DownloadFileOpts down;
    down.RequestOpts = opts;
    down.FileInfo = *info;
    down.FileID = vaultFileID;
    down.Dest = writer;
    down.CloseDest = false;  // closed below, where the rename can go with the close
    down.Key = key;
    down.Progress = events;
    down.CloseProgress = true;
    if (info->Chunks > 0) down.FirstChunk = std::move(firstChunk);
    FileTransferStats record;
    base::Status copied;
    if (info->Chunks <= 1) {
      // One event at the end: it follows the download on this thread,
      // without a task started and joined per small file.
      if (auto r = backend->DownloadFile(down); !r) copied = base::fail(r.error());
      record = report(**stream, *events, *info);
    } else {
      base::TaskGroup progress(base::TaskGroup::Threads::kReused);
      progress.spawn([&] { record = report(**stream, *events, *info); });
      if (auto r = backend->DownloadFile(down); !r) copied = base::fail(r.error());
    }
    if (copied) copied = putInPlace(*files, *writer, *temp, target, overwrite);
    else (void)writer->close();
    if (!copied) {
      discard(*files, *temp);
      return base::fail(copied.error());
    }
    return record;
  }

 private:
  // Sends the download's progress, throttled, then ends the stream.
  FileTransferStats report(agentcore::connection::Stream& stream, morvane::FileDownloadEvents& events,
                           const morvane::types::FileInfo& info) {
    auto& log = agentcore::logger::GetLogger();
    FileTransferStats record;
    record.Type.clear();
    record.BytesTotal = info.Size;
    record.ChunksTotal = info.Chunks;
    auto throttle = newProgressThrottle(opts_.progressInterval, opts_.clock);
    auto send = [&] {
      if (auto sent = stream.EnqueueMessage(record); !sent)
        log.Error("failed to write progress info to stream: {}", sent.error().text());
    };
    while (auto ev = events.recv()) {
      record.BytesTransferred = ev->FileStats.Written.Bytes;
      record.ChunksTransferred = ev->FileStats.Written.Chunks;
      record.Progress = record.BytesTotal > 0
                            ? static_cast<double>(record.BytesTransferred) / static_cast<double>(record.BytesTotal)
                            : 0;
      record.Error = ev->Error ? agentcore::connection::ToVMError(&*ev->Error) : nullptr;
      if (throttle.allow(record.Error != nullptr)) send();
    }
    if (throttle.flush()) send();
    closeStream(stream);
    return record;
  }

  // A fresh hidden name beside the target.
  base::Result<std::string> tempPathFor(const std::string& target) {
    TRY_ASSIGN(base::Bytes raw, opts_.random(8));
    auto slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return folder + ".download-" + base::hex_encode(raw) + ".part";
  }

  // Closes the written file and renames it onto the target. A rename that
  // replaces nothing goes out with the close, in one round trip; one that
  // replaces waits until every write is known to have landed.
  base::Status putInPlace(users::ReplacingClient& files, remoteWriter& writer, const std::string& temp,
                          const std::string& target, bool overwrite) {
    base::Status renamed;
    if (overwrite) {
      TRY(writer.close());
      renamed = files.Rename(temp, target, true);
    } else {
      renamed = writer.closeAndRename(files, temp, target);
    }
    // Only a target that appeared meanwhile makes a rename without
    // overwrite fail this way.
    if (!renamed && !overwrite && client_->GetFileMetadata(target)) return base::fail(ErrFileExists());
    return renamed;
  }

  void discard(users::ReplacingClient& files, const std::string& temp) {
    // A close and rename that failed may have taken the file away already.
    if (auto removed = files.Remove(temp); !removed && !ssh::IsNotExist(removed.error()))
      agentcore::logger::GetLogger().Error("failed to remove the partial download {}: {}", temp,
                                           removed.error().text());
  }

  std::shared_ptr<users::OAuthClient> client_;
  DownloaderOptions opts_;
};

}  // namespace

base::Result<std::string> remoteDownloadPath(const std::string& folderPath, const std::string& name) {
  if (name.empty()) return base::fail(ErrEmptyFileName());
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
    return base::fail(ErrInvalidFileName());
  std::string joined = users::sftpRoot("/" + cleanRemoteDrivePath(folderPath) + "/" + name);
  return joined.substr(1);
}

base::Status checkDownloadTarget(users::OAuthClient& client, const std::string& target, bool overwrite) {
  return checkDownloadTarget(client.GetFileMetadata(target), overwrite);
}

base::Status checkDownloadTarget(const base::Result<users::File>& entry, bool overwrite) {
  if (entry) {
    if (entry->Type == agentcore::files::kTypeDirectory) return base::fail(ErrIsDirectory());
    if (!overwrite) return base::fail(ErrFileExists());
    return {};
  }
  if (ssh::IsNotExist(entry.error()) || overwrite) return {};
  return base::fail(entry.error());
}

std::unique_ptr<RemoteDownloader> newRemoteDownloader(std::shared_ptr<users::OAuthClient> client,
                                                      DownloaderOptions opts) {
  return std::make_unique<remoteDownloader>(std::move(client), std::move(opts));
}

std::unique_ptr<RemoteDownloader> NewRemoteDownloader(std::shared_ptr<users::OAuthClient> client) {
  return newRemoteDownloader(std::move(client), {});
}

}  // namespace fileops
