// Encrypted chunked upload: read, encrypt and send stages joined by
// queues; several chunks encrypt at once and a window of chunk sends is in
// flight, with results in chunk order throughout.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "morvane/client.h"
#include "morvane/pipeline.h"

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point t0) { return Clock::now() - t0; }

// The record that travels through the upload pipeline, one per chunk.
struct uploadChunkResult {
  FileUploadEventType action = FileUploadEventRead;
  int64_t chunkNum = 0;
  // After reading, a block's room for the IV and then the plaintext; after
  // encrypting, the IV and the ciphertext in the same buffer.
  ChunkBuffer data;
  std::optional<base::Error> err;
  FileUploadStats stats;
};
using UploadQueue = base::Channel<uploadChunkResult>;
using UploadQueuePtr = std::shared_ptr<UploadQueue>;

// A local file opened for reading.
class fileSource final : public ByteReader {
 public:
  static base::Result<std::shared_ptr<fileSource>> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::fail(base::errno_text("open", path, errno));
    return std::shared_ptr<fileSource>(new fileSource(fd, path));
  }
  ~fileSource() override { (void)close(); }
  base::Status seek(int64_t offset) {
    if (::lseek(fd_, offset, SEEK_SET) < 0) return base::fail(base::errno_text("seek", path_, errno));
    return {};
  }
  base::Result<size_t> read(char* out, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, out, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::fail(base::errno_text("read", path_, errno));
    }
  }
  bool closable() const override { return true; }
  base::Status close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::fail(base::errno_text("close", path_, errno));
    return {};
  }

 private:
  fileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

constexpr int64_t kEndProbe = 65536;

// Bytes already taken from a source, given again before the rest of it.
class replaySource final : public ByteReader {
 public:
  replaySource(base::Bytes head, std::shared_ptr<ByteReader> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  base::Result<size_t> read(char* out, size_t n) override {
    if (at_ == head_.size()) return rest_->read(out, n);
    size_t k = std::min(n, head_.size() - at_);
    std::memcpy(out, head_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  base::Bytes head_;
  size_t at_ = 0;
  std::shared_ptr<ByteReader> rest_;
};

// One chunk of at most limit bytes read from source, behind a block's room
// for the IV and with a block to spare for the padding: the chunk is
// encrypted where it was read.
struct readOutcome {
  uploadChunkResult r;
  bool end = false;    // the source ended (or failed) within this chunk
  bool empty = false;  // nothing was read: no chunk to hand on
};
readOutcome readChunk(ByteReader& source, int64_t num, size_t limit) {
  auto t0 = Clock::now();
  ChunkBuffer buf = getChunkBuffer(kAESBlockSize + limit + kAESBlockSize);
  char* text = reinterpret_cast<char*>(buf.data()) + kAESBlockSize;
  size_t filled = 0;
  readOutcome out;
  out.r.action = FileUploadEventRead;
  out.r.chunkNum = num;
  while (filled < limit) {
    auto got = source.read(text + filled, limit - filled);
    if (!got) {
      ChunkBuffer().swap(buf);  // its memory goes back now
      out.r.err = base::Error::wrap("read failed", got.error());
      out.r.stats.Read.Time = since(t0);
      out.end = true;
      return out;
    }
    if (*got == 0) {
      out.end = true;
      break;
    }
    filled += *got;
  }
  if (filled == 0) {
    ChunkBuffer().swap(buf);  // its memory goes back now
    out.empty = true;
    return out;
  }
  buf.resize(kAESBlockSize + filled);
  out.r.data = std::move(buf);
  out.r.stats.Read = {static_cast<int64_t>(filled), 1, since(t0)};
  out.r.stats.syncTotals();
  return out;
}

// Read step: chunks of chunkSize bytes from source, numbered from first.
UploadQueuePtr readChunks(base::TaskGroup& group, const base::Context& ctx, std::shared_ptr<ByteReader> source,
                          int64_t chunkSize, int64_t first) {
  auto out = std::make_shared<UploadQueue>(0);
  group.spawn([ctx, source, chunkSize, first, out] {
    for (int64_t num = first; !ctx.done(); ++num) {
      auto got = readChunk(*source, num, static_cast<size_t>(chunkSize));
      if (got.r.err) {
        out->send(std::move(got.r), ctx);
        break;
      }
      if (!got.empty && !out->send(std::move(got.r), ctx)) break;
      if (got.end) break;
    }
    out->close();
  });
  return out;
}

// Encrypt step: each chunk by itself under a fresh IV.
uploadChunkResult encryptChunk(const base::Bytes& key, uploadChunkResult r) {
  if (r.err) return r;
  auto t0 = Clock::now();
  const size_t n = r.data.size() - kAESBlockSize;
  r.data.resize(sealedSizeCBC(n));  // within the room the read step left
  auto sealed = encryptAESCBCWithRandIVInPlace(r.data, n, key);
  r.action = FileUploadEventEncrypted;
  r.stats.Encrypted.Time = since(t0);
  if (sealed) {
    r.data.resize(*sealed);
    r.stats.Encrypted.Bytes = static_cast<int64_t>(r.data.size());
    r.stats.Encrypted.Chunks = 1;
  } else {
    ChunkBuffer().swap(r.data);  // its memory goes back now
    r.err = sealed.error();
  }
  r.stats.syncTotals();
  return r;
}

// Chunks carry their own IVs, so they encrypt independently: as many at
// once as there are cores this process may run on, but never more than the
// window, which also bounds the buffers held ahead of the sends.
int64_t encryptWorkers(int64_t window) {
  int64_t cores = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int64_t>(std::thread::hardware_concurrency());
  return std::max<int64_t>(1, std::min(cores, window));
}

// Encrypt step: up to workers chunks at once, handed on in chunk order.
UploadQueuePtr encryptChunks(base::TaskGroup& group, const base::Context& ctx, std::shared_ptr<const base::Bytes> key,
                             int64_t workers, UploadQueuePtr in) {
  return runWindowedStep<uploadChunkResult>(group, ctx, workers, std::move(in), [key](uploadChunkResult r) {
    return encryptChunk(*key, std::move(r));
  });
}

// What the send tasks share; they hold it by reference count.
struct sendShared {
  std::shared_ptr<clientImpl> client;
  std::optional<RequestOpts> requestOpts;
  std::string fileID;
};

// Send step of one chunk: the PUT with its retries.
uploadChunkResult sendChunk(const base::Context& ctx, const sendShared& shared, uploadChunkResult r) {
  if (r.err) return r;
  auto t0 = Clock::now();
  auto data = std::make_shared<ChunkBuffer>(std::move(r.data));
  UploadFileChunkOpts o;
  o.RequestOpts = shared.requestOpts;
  o.FileID = shared.fileID;
  o.ChunkNum = r.chunkNum;
  auto st = retryChunk(ctx, [&] {
    o.Source = std::make_shared<chunkReader>(data);
    return shared.client->UploadFileChunkContext(ctx, o);
  });
  r.stats.Sent.Time = since(t0);
  if (st) {
    r.stats.Sent.Bytes = static_cast<int64_t>(data->size());
    r.stats.Sent.Chunks = 1;
  } else {
    r.err = st.error();
  }
  o.Source.reset();
  data.reset();
  r.stats.syncTotals();
  r.action = FileUploadEventSent;
  return r;
}

// Send step: one sender task per chunk, at most window at once, results in chunk order.
UploadQueuePtr uploadChunks(base::TaskGroup& group, const base::Context& ctx, std::shared_ptr<const sendShared> shared,
                            int64_t window, UploadQueuePtr in) {
  return runWindowedStep<uploadChunkResult>(group, ctx, window, std::move(in), [ctx, shared](uploadChunkResult r) {
    return sendChunk(ctx, *shared, std::move(r));
  });
}

}  // namespace

base::Result<int64_t> clientImpl::UploadFileContext(const base::Context& ctx, const UploadFileOpts& opts) {
  auto progress = opts.Progress;
  ScopeExit closeProgress([&] {
    if (progress && opts.CloseProgress) progress->close();
  });

  // The pipeline's tasks work on copies of the options, the record and the key.
  auto shared = std::make_shared<sendShared>();
  shared->client = shared_from_this();
  shared->requestOpts = opts.RequestOpts;
  types::FileInfo info;
  if (opts.FileInfo) {
    info = *opts.FileInfo;
  } else {
    auto fetched = GetFileInfoContext(ctx, opts.FileID, requestOptsOf(opts));
    if (!fetched) return base::fail(base::Error::wrap("uploadFile: failed to retrieve file info", fetched.error()));
    info = std::move(*fetched);
  }
  if (info.ChunkSize <= 0) return base::fail("uploadFile: file chunk size is 0");
  if (info.ChunkSize > kMaxChunkSize)
    return base::fail(fmt::format("uploadFile: file chunk size {} is past the largest this client takes, {}",
                                  info.ChunkSize, kMaxChunkSize));
  // The ID goes into every chunk's part header: refuse what it cannot carry before any request.
  if (auto framing = multipartFraming(info.ID); !framing)
    return base::fail(base::Error::wrap(fmt::format("uploadFile: invalid file ID {}", base::quote(info.ID)),
                                        framing.error()));
  shared->fileID = info.ID;

  std::shared_ptr<ByteReader> source = opts.Source;
  const int64_t offset = opts.StartChunk * info.ChunkSize;
  bool closeSource = opts.CloseSource;
  if (!source) {
    auto file = fileSource::open(opts.FilePath);
    if (!file)
      return base::fail(base::Error::wrap(fmt::format("uploadFile: failed to open source file '{}'", opts.FilePath),
                                          file.error()));
    if (opts.StartChunk > 0) {
      if (auto st = (*file)->seek(offset); !st)
        return base::fail(base::Error::wrap(
            fmt::format("uploadFile: failed to seek {} bytes into source file", offset), st.error()));
    }
    source = *file;
    closeSource = true;
  }
  ScopeExit closeSourceAtEnd([&] {
    if (closeSource && source->closable()) (void)source->close();
  });

  auto pipeline = base::Context::with_cancel(ctx);
  auto pooled = ChunkPoolUse();
  FileUploadStats totals;
  std::optional<base::Error> failure;
  auto report = [&](const uploadChunkResult& r) {
    if (!failure) {
      totals.add(r.stats);
      if (r.err) {
        failure = *r.err;
        pipeline.cancel();
      }
    }
    if (progress) progress->send(FileUploadEvent{r.action, info.ID, r.chunkNum, r.err, r.stats, totals});
  };

  // A file that the record's chunk size holds in one piece: its stages run
  // on this task, without the hand-offs between the pipeline's tasks that
  // would cost more than the chunk itself, and in a buffer of the file's
  // size. A source longer than the record says goes through the pipeline
  // after all, from its first byte.
  bool whole = false;
  std::shared_ptr<ByteReader> reader = source;
  int64_t left = info.Size - offset;
  if (left > 0 && left <= info.ChunkSize && !pipeline.done()) {
    auto got = readChunk(*source, opts.StartChunk, static_cast<size_t>(left));
    // The end is confirmed by a read as large as the pipeline's next one
    // would be (within a bound), so that a source that grew is read as far.
    int64_t room = info.ChunkSize - left > 0 ? info.ChunkSize - left : info.ChunkSize;
    base::Bytes probe;
    if (!got.end) {
      probe.resize(static_cast<size_t>(std::min<int64_t>(room, kEndProbe)));
      auto t0 = Clock::now();
      auto more = source->read(reinterpret_cast<char*>(probe.data()), probe.size());
      if (!more) {
        ChunkBuffer().swap(got.r.data);  // its memory goes back now
        got.r = {};
        got.r.chunkNum = opts.StartChunk;
        got.r.err = base::Error::wrap("read failed", more.error());
        got.r.stats.Read.Time = since(t0);
      }
      got.end = !more || *more == 0;
      if (more) probe.resize(*more);
    }
    if (got.end) {
      whole = true;
      if (!got.r.err && !got.empty) got.r = sendChunk(pipeline, *shared, encryptChunk(opts.Key, std::move(got.r)));
      // A cancelled send ends as the pipeline's would: with the caller's error.
      bool cancelled = got.r.err && ctx.done();
      if (!got.empty && !cancelled) report(got.r);
    } else {
      base::Bytes head(got.r.data.begin() + kAESBlockSize, got.r.data.end());
      head.insert(head.end(), probe.begin(), probe.end());
      ChunkBuffer().swap(got.r.data);  // its memory goes back now
      reader = std::make_shared<replaySource>(std::move(head), source);
    }
  }
  if (!whole) {
    base::TaskGroup group(base::TaskGroup::Threads::kReused);
    ScopeExit stop([&] { pipeline.cancel(); });  // runs before the group joins its tasks
    auto key = std::make_shared<const base::Bytes>(opts.Key);
    auto read = readChunks(group, pipeline, reader, info.ChunkSize, opts.StartChunk);
    auto sealed = encryptChunks(group, pipeline, key, encryptWorkers(chunkWindow_), read);
    auto sent = uploadChunks(group, pipeline, shared, chunkWindow_, sealed);
    while (auto r = sent->recv()) report(*r);
  }
  int64_t count = totals.Sent.Chunks;
  if (failure) return base::fail(*failure);
  if (ctx.done()) return base::fail(ctx.err());
  return count;
}

base::Status clientImpl::UploadFileChunkContext(const base::Context& ctx, const UploadFileChunkOpts& opts) {
  TRY_ASSIGN(auto framing, multipartFraming(opts.FileID));
  std::string path = formatPath("/files/%s/%d", {opts.FileID, opts.ChunkNum});
  if (opts.Size > 0) path += fmt::format("?size={}", opts.Size);
  TRY_ASSIGN(auto req, newRequest(ctx, "PUT", path, requestOptsOf(opts)));
  req.headers.set("Content-Type", framing.contentType);
  std::shared_ptr<const ChunkBuffer> held;  // keeps the chunk alive while it is sent
  if (auto* chunk = dynamic_cast<chunkReader*>(opts.Source.get())) {
    held = chunk->data();
    req.source = base::http::pieces_body({framing.prefix, base::as_text(*held), framing.suffix});
  } else {
    std::string body = framing.prefix;
    if (opts.Source) {
      char buf[65536];
      while (true) {
        TRY_ASSIGN(size_t got, opts.Source->read(buf, sizeof buf));
        if (got == 0) break;
        body.append(buf, got);
      }
    }
    body += framing.suffix;
    req.body = std::move(body);
  }
  TRY_ASSIGN(auto resp, send(req));
  if (resp.status < 200 || resp.status > 299) return base::fail(replyError(req, resp));
  return {};
}

}  // namespace morvane
