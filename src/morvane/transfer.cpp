// What uploads and downloads share: the chunk buffer pool, the retry rule,
// the multipart framing, the statistics records and the task group.
#include <fmt/format.h>

#include <cstring>

#include "base/http_client.h"
#include "morvane/errors.h"
#include "morvane/pipeline.h"
#include "morvane/vault.h"

namespace morvane {

// ---- Streams ----

base::Result<size_t> chunkReader::read(char* out, size_t n) {
  size_t take = std::min(n, Len());
  if (take) std::memcpy(out, data_->data() + offset_, take);
  offset_ += take;
  return take;
}

// ---- Statistics ----

void FileUploadStats::syncTotals() {
  BytesRead = Read.Bytes;
  BytesEncrypted = Encrypted.Bytes;
  BytesSent = Sent.Bytes;
  ChunksRead = Read.Chunks;
  ChunksEncrypted = Encrypted.Chunks;
  ChunksSent = Sent.Chunks;
}

void FileUploadStats::add(const FileUploadStats& o) {
  Read.add(o.Read);
  Encrypted.add(o.Encrypted);
  Sent.add(o.Sent);
  syncTotals();
}

void FileDownloadStats::syncTotals() {
  BytesFetched = Fetched.Bytes;
  BytesDecrypted = Decrypted.Bytes;
  BytesWritten = Written.Bytes;
  ChunksFetched = Fetched.Chunks;
  ChunksDecrypted = Decrypted.Chunks;
  ChunksWritten = Written.Chunks;
}

void FileDownloadStats::add(const FileDownloadStats& o) {
  Fetched.add(o.Fetched);
  Decrypted.add(o.Decrypted);
  Written.add(o.Written);
  syncTotals();
}

// ---- Chunk buffer pool ----

namespace {

// Room for a window of the largest chunks at every stage.
constexpr size_t kPoolKeep = size_t{256} << 20;
// Some room past a chunk's size, so that plaintext, ciphertext and fetch
// buffers of one chunk size can stand in for each other.
constexpr size_t kChunkSlack = 1024;
// Below this a buffer comes from the heap: mapping and unmapping a block
// for each small file's chunk costs more than copying the chunk (an unmap
// interrupts every core the process runs on).
constexpr size_t kPooledFrom = size_t{1} << 20;

base::BufferPool& pool() {
  static base::BufferPool* p = new base::BufferPool(kPoolKeep);  // process-wide, never torn down
  return *p;
}

}  // namespace

ChunkBuffer getChunkBuffer(size_t n) {
  ChunkBuffer b = n + kChunkSlack < kPooledFrom ? ChunkBuffer() : ChunkBuffer{base::PoolAllocator<uint8_t>(pool())};
  b.reserve(n + kChunkSlack);
  b.resize(n);  // the allocator leaves the bytes as they are
  return b;
}

base::BufferPool::Use ChunkPoolUse() { return base::BufferPool::Use(pool()); }

// ---- Retry ----

bool isContextError(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause()) {
    if (e->own_code() == base::kCanceledCode || e->own_code() == base::kDeadlineExceededCode) return true;
    if (auto* t = e->own<base::http::TransportErrorDetail>(); t && t->kind == base::http::TransportFailure::kCancelled)
      return true;
  }
  return false;
}

bool retryableChunkError(const base::Error& err) {
  if (auto* er = err.find<ErrorResponse>()) return er->Status >= 500 || er->Status == 429;
  return !isContextError(err);
}

base::Status retryChunk(const base::Context& ctx, const std::function<base::Status()>& attempt) {
  auto delay = std::chrono::milliseconds(500);
  for (int retries = 0;; ++retries) {
    auto st = attempt();
    if (st) return st;
    if (retries == 3 || ctx.done() || !retryableChunkError(st.error())) return st;
    if (ctx.wait_for(delay)) return st;
    delay *= 2;
  }
}

// ---- Multipart framing ----

base::Result<MultipartFraming> multipartFraming(std::string_view fileID) {
  std::string escaped;
  for (unsigned char c : fileID) {
    // A CR or LF would end the header line; no control character belongs in one.
    if (c < 0x20 || c == 0x7f) return base::fail("multipart: control character in file name");
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += static_cast<char>(c);
  }
  TRY_ASSIGN(auto rnd, base::random_bytes(30));
  std::string boundary = base::hex_encode(rnd);
  MultipartFraming f;
  f.prefix = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, escaped);
  f.suffix = fmt::format("\r\n--{}--\r\n", boundary);
  f.contentType = "multipart/form-data; boundary=" + boundary;
  return f;
}

}  // namespace morvane
