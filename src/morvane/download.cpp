// Encrypted chunked download: windowed fetches, then decrypt and write
// stages, into the caller's writer or a part file that is renamed into
// place when the whole file has arrived.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "morvane/client.h"
#include "morvane/pipeline.h"

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point t0) { return Clock::now() - t0; }

constexpr std::string_view kErrSkipped = "skipped: an earlier chunk failed";
constexpr size_t kPartFileBuffer = 262144;
// Room past a chunk's plaintext size in a fetch buffer, so a reply lands without growing it.
constexpr size_t kFetchSlack = static_cast<size_t>(kChunkReplyRoom);

// What a stored chunk may take: its plaintext and the room.
int64_t chunkReplyLimit(int64_t chunkSize) { return chunkSize + kChunkReplyRoom; }

base::Error tooLarge(int64_t limit) {
  return base::Error(fmt::format("{} (more than {} bytes)", base::http::kResponseBodyTooLarge, limit));
}

// The plaintext length of chunk k of a record whose layout was checked.
int64_t chunkLength(const types::FileInfo& info, int64_t k) {
  return k < info.Chunks - 1 ? info.ChunkSize : info.Size - (info.Chunks - 1) * info.ChunkSize;
}

// A record the download can follow: a chunk size it can hold, and a chunk
// count that is what size and chunk size give (no chunk for an empty file).
base::Status checkLayout(const types::FileInfo& info, int64_t startChunk) {
  if (info.ChunkSize > kMaxChunkSize)
    return base::fail(fmt::format("downloadFile: file chunk size {} is past the largest this client takes, {}",
                                  info.ChunkSize, kMaxChunkSize));
  if (info.Size < 0 || info.Size > INT64_MAX - info.ChunkSize)
    return base::fail(fmt::format("downloadFile: file size {} is outside what a file can hold", info.Size));
  int64_t chunks = info.Size / info.ChunkSize + (info.Size % info.ChunkSize != 0);
  if (info.Chunks != chunks)
    return base::fail(fmt::format("downloadFile: the record gives {} chunks where {} bytes in chunks of {} take {}",
                                  info.Chunks, info.Size, info.ChunkSize, chunks));
  if (startChunk < 0 || startChunk > info.Chunks)
    return base::fail(
        fmt::format("downloadFile: start chunk {} lies outside the record's {} chunks", startChunk, info.Chunks));
  return {};
}

struct downloadChunkResult {
  FileDownloadEventType action = FileDownloadEventDecrypted;
  int64_t chunkNum = 0;
  ChunkBuffer data;  // ciphertext after the fetch, plaintext after decrypting
  std::optional<base::Error> err;
  FileDownloadStats stats;
};
using DownloadQueuePtr = QueuePtr<downloadChunkResult>;

// Appends to a chunk buffer.
class bufferWriter final : public ByteWriter {
 public:
  explicit bufferWriter(ChunkBuffer& buf) : buf_(buf) {}
  base::Status write(std::string_view data) override {
    auto* p = reinterpret_cast<const uint8_t*>(data.data());
    buf_.insert(buf_.end(), p, p + data.size());  // same element type: one block copy
    return {};
  }

 private:
  ChunkBuffer& buf_;
};

// The writer of a download into a file: path + ".part", buffered, moved to
// path by finish. Only the write stage's task writes to it.
class partFile final : public ByteWriter {
 public:
  // A resume (offset > 0) needs the part file to hold the bytes before
  // offset, or the whole file (fileSize) when offset lies past its end.
  static base::Result<std::unique_ptr<partFile>> open(const std::string& path, int64_t offset, int64_t fileSize) {
    std::string name = path + ".part";
    // The part file holds plaintext: only its owner may read it.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(base::errno_text("open", name, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 0077 && ::fchmod(fd, 0600) != 0)) {
      int err = errno;
      ::close(fd);
      return base::fail(base::errno_text("chmod", name, err));
    }
    if (offset <= 0) {
      if (::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return base::fail(base::errno_text("truncate", name, err));
      }
    } else {
      std::optional<base::Error> cause;
      if (st.st_size < std::min(offset, fileSize))
        cause = base::Error(fmt::format("the part file holds only {} bytes", st.st_size));
      else if (::lseek(fd, offset, SEEK_SET) < 0)
        cause = base::Error(base::errno_text("seek", name, errno));
      if (cause) {
        ::close(fd);
        return base::fail(
            base::Error::wrap(fmt::format("failed to seek {} bytes into the part file", offset), *cause));
      }
    }
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
      int err = errno;
      ::close(fd);
      return base::fail(base::errno_text("open", name, err));
    }
    std::unique_ptr<partFile> p(new partFile(f, std::move(name), path));
    ::setvbuf(f, p->buffer_.get(), _IOFBF, kPartFileBuffer);
    return p;
  }
  ~partFile() override { (void)Close(); }

  base::Status write(std::string_view data) override {
    if (!file_) return base::fail(base::errno_text("write", name_, EINVAL));
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size())
      return base::fail(base::errno_text("write", name_, errno));
    return {};
  }
  // Flushes and gives the file's length.
  base::Result<int64_t> flushedSize() {
    if (!file_) return base::fail(base::errno_text("stat", name_, EINVAL));
    if (std::fflush(file_) != 0) return base::fail(base::errno_text("write", name_, errno));
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0) return base::fail(base::errno_text("stat", name_, errno));
    return static_cast<int64_t>(st.st_size);
  }
  // Flushes and closes; a flush failure wins over a close failure.
  base::Status Close() {
    if (!file_) return base::fail(base::errno_text("close", name_, EINVAL));
    std::optional<base::Error> flushErr;
    if (std::fflush(file_) != 0) flushErr = base::Error(base::errno_text("write", name_, errno));
    int rc = std::fclose(file_);
    int closeErrno = errno;
    file_ = nullptr;
    if (flushErr) return base::fail(*flushErr);
    if (rc != 0) return base::fail(base::errno_text("close", name_, closeErrno));
    return {};
  }
  // Close, then the rename onto the final path (replacing a file there).
  base::Status finish() {
    TRY(Close());
    if (std::rename(name_.c_str(), final_.c_str()) != 0)
      return base::fail(fmt::format("rename {} {}: {}", name_, final_, std::strerror(errno)));
    return {};
  }

 private:
  partFile(FILE* f, std::string name, std::string final)
      : file_(f), name_(std::move(name)), final_(std::move(final)), buffer_(new char[kPartFileBuffer]) {}
  FILE* file_;
  std::string name_, final_;
  std::unique_ptr<char[]> buffer_;  // outlives file_
};

// Fetch of one chunk with its retries, into a pooled buffer.
// room: the plaintext size the buffer is made for; the reply may take the
// chunk size's limit.
downloadChunkResult downloadChunk(const base::Context& ctx, clientImpl& client, const DownloadFileChunkOpts& base,
                                  int64_t room, int64_t chunkSize) {
  auto t0 = Clock::now();
  ChunkBuffer buf = getChunkBuffer(static_cast<size_t>(room) + kFetchSlack);
  buf.clear();
  DownloadFileChunkOpts o = base;
  o.Dest = std::make_shared<bufferWriter>(buf);
  o.Limit = chunkReplyLimit(chunkSize);
  auto st = retryChunk(ctx, [&] {
    buf.clear();
    auto got = client.DownloadFileChunkContext(ctx, o);
    if (!got) return base::Status(base::fail(got.error()));
    return base::Status();
  });
  downloadChunkResult r;
  r.action = FileDownloadEventDecrypted;
  r.chunkNum = o.ChunkNum;
  r.stats.Fetched = {static_cast<int64_t>(buf.size()), 1, since(t0)};
  r.stats.syncTotals();
  if (!st) r.err = st.error();
  o.Dest.reset();
  r.data = std::move(buf);
  return r;
}

// A chunk the caller fetched, as downloadChunk would have given it; it was
// fetched before the record was known, so its bound is checked here.
downloadChunkResult prefetched(int64_t chunkNum, ChunkBuffer data, int64_t chunkSize) {
  downloadChunkResult r;
  r.chunkNum = chunkNum;
  r.stats.Fetched = {static_cast<int64_t>(data.size()), 1, {}};
  r.stats.syncTotals();
  if (static_cast<int64_t>(data.size()) > chunkReplyLimit(chunkSize)) r.err = tooLarge(chunkReplyLimit(chunkSize));
  r.data = std::move(data);
  return r;
}

// length: the plaintext length the chunk's place in the file gives.
downloadChunkResult decryptChunk(const base::Bytes& key, downloadChunkResult r, int64_t length) {
  if (r.err) return r;
  auto t0 = Clock::now();
  ChunkBuffer plain = getChunkBuffer(r.data.size());
  auto n = decryptAESCBCInto(base::as_text(r.data), key, plain);
  ChunkBuffer().swap(r.data);  // the ciphertext's memory goes back now
  r.action = FileDownloadEventDecrypted;
  r.stats.Decrypted.Time += since(t0);
  if (n && static_cast<int64_t>(*n) != length) {
    // Without a MAC the format cannot tell a chunk from another of the same
    // length; a wrong length at least is caught before it is written.
    r.err = base::Error(fmt::format("downloadFile: chunk {} decrypts to {} bytes where the record gives it {}",
                                    r.chunkNum, *n, length));
  } else if (n) {
    plain.resize(*n);
    r.stats.Decrypted.Bytes += static_cast<int64_t>(plain.size());
    r.stats.Decrypted.Chunks += 1;
    r.data = std::move(plain);
  } else {
    r.err = n.error();
  }
  r.stats.syncTotals();
  return r;
}

downloadChunkResult writeChunk(ByteWriter& writer, downloadChunkResult r) {
  if (r.err) return r;
  auto t0 = Clock::now();
  auto st = writer.write(base::as_text(r.data));
  r.action = FileDownloadEventWritten;
  r.stats.Written.Time += since(t0);
  if (st) {
    r.stats.Written.Bytes += static_cast<int64_t>(r.data.size());
    r.stats.Written.Chunks += 1;
  } else {
    r.err = st.error();
  }
  ChunkBuffer().swap(r.data);
  r.stats.syncTotals();
  return r;
}

}  // namespace

base::Result<int64_t> clientImpl::DownloadFileContext(const base::Context& ctx, const DownloadFileOpts& opts) {
  auto pipeline = base::Context::with_cancel(ctx);
  ScopeExit cancelPipeline([&] { pipeline.cancel(); });
  auto progress = opts.Progress;
  ScopeExit closeProgress([&] {
    if (progress && opts.CloseProgress) progress->close();
  });

  types::FileInfo info;
  if (opts.FileInfo) {
    info = *opts.FileInfo;
  } else {
    auto fetched = GetFileInfoContext(pipeline, opts.FileID, requestOptsOf(opts));
    if (!fetched)
      return base::fail(base::Error::wrap(
          "downloadFile: Could not get file info",
          base::Error::wrap("downloadFile: failed to retrieve file info", fetched.error())));
    info = std::move(*fetched);
  }
  if (info.ChunkSize <= 0) return base::fail("downloadFile: file chunk size is 0");
  TRY(checkLayout(info, opts.StartChunk));

  std::shared_ptr<ByteWriter> writer = opts.Dest;
  partFile* part = nullptr;
  if (!writer) {
    auto opened = partFile::open(opts.FilePath, info.ChunkSize * opts.StartChunk, info.Size);
    if (!opened)
      return base::fail(base::Error::wrap(
          "downloadFile: Could not open download writer",
          base::Error::wrap(fmt::format("downloadFile: failed to open destination file '{}'", opts.FilePath),
                            opened.error())));
    part = opened->get();
    writer = std::shared_ptr<ByteWriter>(std::move(*opened));
  }
  ScopeExit closeDest([&] {
    if (opts.Dest && opts.CloseDest && opts.Dest->closable()) (void)opts.Dest->close();
  });

  auto pooled = ChunkPoolUse();
  FileDownloadStats totals;
  std::optional<base::Error> failure;
  if (info.Chunks - opts.StartChunk == 1) {
    // One chunk: its stages run on this task, without the hand-offs between
    // the pipeline's tasks that would cost more than the chunk itself, and
    // into a buffer of the chunk's own size.
    DownloadFileChunkOpts chunkOpts;
    chunkOpts.RequestOpts = opts.RequestOpts;
    chunkOpts.FileID = opts.FileID;
    chunkOpts.ChunkNum = opts.StartChunk;
    int64_t left = chunkLength(info, opts.StartChunk);
    auto fetched = opts.FirstChunk ? prefetched(chunkOpts.ChunkNum, std::move(*opts.FirstChunk), info.ChunkSize)
                                   : downloadChunk(pipeline, *this, chunkOpts, left, info.ChunkSize);
    auto r = writeChunk(*writer, decryptChunk(opts.Key, std::move(fetched), left));
    totals.add(r.stats);
    if (r.err) failure = *r.err;
    if (progress) progress->send(FileDownloadEvent{r.action, info.ID, r.chunkNum, r.err, r.stats, totals});
  } else {
    base::TaskGroup group(base::TaskGroup::Threads::kReused);
    ScopeExit stop([&] { pipeline.cancel(); });  // before the group joins its tasks
    auto self = shared_from_this();
    DownloadFileChunkOpts chunkOpts;
    chunkOpts.RequestOpts = opts.RequestOpts;
    chunkOpts.FileID = opts.FileID;
    auto fetched = runWindowed<downloadChunkResult>(
        group, pipeline, chunkWindow_,
        [pipeline, self, chunkOpts, next = opts.StartChunk, chunks = info.Chunks, chunkSize = info.ChunkSize,
         first = opts.FirstChunk]() mutable -> std::optional<Job<downloadChunkResult>> {
          if (next >= chunks || pipeline.done()) return std::nullopt;
          chunkOpts.ChunkNum = next++;
          if (first) {
            return [num = chunkOpts.ChunkNum, first = std::exchange(first, nullptr), chunkSize] {
              return prefetched(num, std::move(*first), chunkSize);
            };
          }
          return [pipeline, self, chunkOpts, chunkSize] {
            return downloadChunk(pipeline, *self, chunkOpts, chunkSize, chunkSize);
          };
        });
    auto key = std::make_shared<const base::Bytes>(opts.Key);
    auto plain = runStep<downloadChunkResult>(group, pipeline, fetched, [key, info](downloadChunkResult r) {
      int64_t length = chunkLength(info, r.chunkNum);
      return decryptChunk(*key, std::move(r), length);
    });
    auto failed = std::make_shared<bool>(false);  // owned by the write task
    auto written = runStep<downloadChunkResult>(group, pipeline, plain, [writer, failed](downloadChunkResult r) {
      if (r.err) *failed = true;
      else if (*failed) r.err = base::Error(std::string(kErrSkipped));
      return writeChunk(*writer, std::move(r));
    });
    while (auto r = written->recv()) {
      if (!failure) {
        totals.add(r->stats);
        if (r->err) {
          failure = *r->err;
          pipeline.cancel();
        }
      }
      if (progress) progress->send(FileDownloadEvent{r->action, info.ID, r->chunkNum, r->err, r->stats, totals});
    }
  }
  int64_t count = totals.Written.Chunks;
  if (!failure && ctx.done()) failure = ctx.err();

  // Whole only when this call wrote what the record leaves after the start
  // chunk, and a part file ends where the record says the file ends (a
  // resumed one may hold more from before).
  if (!failure) {
    int64_t left = info.Size - std::min(opts.StartChunk * info.ChunkSize, info.Size);
    if (totals.Written.Bytes != left)
      failure = base::Error(fmt::format("downloadFile: the download wrote {} bytes but its record leaves {}",
                                        totals.Written.Bytes, left));
  }
  if (!failure && part) {
    auto size = part->flushedSize();
    if (!size) failure = size.error();
    else if (*size != info.Size)
      failure = base::Error(fmt::format("downloadFile: the downloaded file holds {} bytes but its record says {}",
                                        *size, info.Size));
  }
  if (part) {
    if (failure) (void)part->Close();
    else if (auto st = part->finish(); !st) failure = st.error();
  }
  if (failure) return base::fail(*failure);
  return count;
}

base::Result<ChunkBuffer> fetchChunk(const base::Context& ctx, Client& client, DownloadFileChunkOpts opts,
                                     int64_t size) {
  ChunkBuffer buf = getChunkBuffer(static_cast<size_t>(std::clamp<int64_t>(size, 0, kMaxChunkSize)) + kFetchSlack);
  buf.clear();
  opts.Dest = std::make_shared<bufferWriter>(buf);
  TRY(client.DownloadFileChunkContext(ctx, opts));
  opts.Dest.reset();
  return buf;
}

base::Result<int64_t> clientImpl::DownloadFileChunkContext(const base::Context& ctx, const DownloadFileChunkOpts& opts) {
  TRY_ASSIGN(auto req, newRequest(ctx, "GET", formatPath("/files/%s/%d", {opts.FileID, opts.ChunkNum}),
                                  requestOptsOf(opts)));
  const int64_t limit = opts.Limit > 0 ? opts.Limit : chunkReplyLimit(kMaxChunkSize);
  int status = 0;
  int64_t copied = 0;
  std::string errorBody;
  std::optional<base::Error> copyErr;
  req.on_head = [&](const base::http::ClientResponse& head) -> base::Status {
    status = head.status;
    return {};
  };
  req.on_body = [&](std::string_view piece) -> base::Status {
    bool ok = status >= 200 && status <= 299;
    if ((ok ? copied : static_cast<int64_t>(errorBody.size())) + static_cast<int64_t>(piece.size()) > limit) {
      if (!ok) return base::fail(tooLarge(limit));
      copyErr = tooLarge(limit);
      return base::fail(*copyErr);
    }
    if (!ok) {
      errorBody.append(piece);
      return {};
    }
    if (auto st = opts.Dest->write(piece); !st) {
      copyErr = st.error();
      return st;
    }
    copied += static_cast<int64_t>(piece.size());
    return {};
  };
  auto resp = send(req);
  if (copyErr) return base::fail(*copyErr);
  if (!resp) return base::fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    resp->body = std::move(errorBody);
    return base::fail(replyError(req, *resp));
  }
  return copied;
}

}  // namespace morvane
