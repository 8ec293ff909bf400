// The vault side of the backend client: option records, progress events
// and statistics of chunked uploads and downloads, the byte streams they
// read and write, and the operation tables of files, file keys and
// directories (declared into Client and clientImpl by client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/buffer_pool.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "morvane/options.h"
#include "morvane/types/files.h"

namespace morvane {

// ---- Byte streams ----

// A byte source. read gives 0 at the end of input; an error is a failure.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<size_t> read(char* out, size_t n) = 0;
  // Whether close does anything; a source that cannot be closed is left alone.
  virtual bool closable() const { return false; }
  virtual base::Status close() { return {}; }
};

// A byte sink. write takes all of data or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Status write(std::string_view data) = 0;
  virtual bool closable() const { return false; }
  virtual base::Status close() { return {}; }
};

// A chunk's bytes in memory of the chunk buffer pool (getChunkBuffer).
using ChunkBuffer = base::PooledBytes;

// A byte reader over one chunk that keeps the chunk's bytes;
// UploadFileChunk frames them without copying.
class chunkReader final : public ByteReader {
 public:
  explicit chunkReader(std::shared_ptr<const ChunkBuffer> data) : data_(std::move(data)) {}
  base::Result<size_t> read(char* out, size_t n) override;
  size_t Len() const { return data_->size() - offset_; }
  const std::shared_ptr<const ChunkBuffer>& data() const { return data_; }

 private:
  std::shared_ptr<const ChunkBuffer> data_;
  size_t offset_ = 0;
};

// ---- Statistics ----

struct TransferStageStats {
  int64_t Bytes = 0;
  int64_t Chunks = 0;
  std::chrono::nanoseconds Time{0};
  void add(const TransferStageStats& o) {
    Bytes += o.Bytes;
    Chunks += o.Chunks;
    Time += o.Time;
  }
};

struct FileUploadStats {
  TransferStageStats Read, Encrypted, Sent;
  int64_t BytesRead = 0, BytesEncrypted = 0, BytesSent = 0;
  int64_t ChunksRead = 0, ChunksEncrypted = 0, ChunksSent = 0;
  // Adds o's stage records; the flat totals follow this one's stages.
  void add(const FileUploadStats& o);
  void syncTotals();
};

struct FileDownloadStats {
  TransferStageStats Fetched, Decrypted, Written;
  int64_t BytesFetched = 0, BytesDecrypted = 0, BytesWritten = 0;
  int64_t ChunksFetched = 0, ChunksDecrypted = 0, ChunksWritten = 0;
  void add(const FileDownloadStats& o);
  void syncTotals();
};

// ---- Upload ----

enum FileUploadEventType : int8_t {
  FileUploadEventRead = 0,
  FileUploadEventEncrypted = 1,
  FileUploadEventSent = 2,
};

struct FileUploadEvent {
  FileUploadEventType Type = FileUploadEventRead;
  std::string FileID;
  int64_t ChunkNum = 0;
  std::optional<base::Error> Error;
  FileUploadStats ChunkStats;
  FileUploadStats FileStats;  // running totals of the upload
};

using FileUploadEvents = base::Channel<FileUploadEvent>;

struct UploadFileOpts {
  std::optional<morvane::RequestOpts> RequestOpts;
  std::optional<types::FileInfo> FileInfo;  // fetched by FileID when absent
  std::string FileID;
  std::shared_ptr<ByteReader> Source;       // when null, FilePath is opened
  std::string FilePath;
  bool CloseSource = false;
  int64_t StartChunk = 0;
  base::Bytes Key;                          // 16, 24 or 32 bytes
  std::shared_ptr<FileUploadEvents> Progress;
  bool CloseProgress = false;
};

struct UploadFileChunkOpts {
  std::optional<morvane::RequestOpts> RequestOpts;
  std::string FileID;
  int64_t ChunkNum = 0;
  std::shared_ptr<ByteReader> Source;  // the chunk exactly as it is to be stored
  int64_t Size = 0;                    // sent as ?size= when positive
};

// ---- Download ----

enum FileDownloadEventType : int8_t {
  FileDownloadEventDecrypted = 1,
  FileDownloadEventWritten = 2,
};

struct FileDownloadEvent {
  FileDownloadEventType Type = FileDownloadEventDecrypted;
  std::string FileID;
  int64_t ChunkNum = 0;
  std::optional<base::Error> Error;
  FileDownloadStats ChunkStats;
  FileDownloadStats FileStats;
};

using FileDownloadEvents = base::Channel<FileDownloadEvent>;

struct DownloadFileOpts {
  std::optional<morvane::RequestOpts> RequestOpts;
  std::optional<types::FileInfo> FileInfo;  // fetched by FileID when absent
  std::string FileID;                       // always needed: chunk requests name the file by it
  std::shared_ptr<ByteWriter> Dest;         // when null, FilePath + ".part" is written
  std::string FilePath;
  bool CloseDest = false;
  int64_t StartChunk = 0;
  base::Bytes Key;
  std::shared_ptr<FileDownloadEvents> Progress;
  bool CloseProgress = false;
  // Chunk StartChunk as stored, when the caller fetched it already
  // (fetchChunk): taken instead of fetching that chunk.
  std::shared_ptr<ChunkBuffer> FirstChunk;
};

struct DownloadFileChunkOpts {
  std::optional<morvane::RequestOpts> RequestOpts;
  std::string FileID;
  int64_t ChunkNum = 0;
  std::shared_ptr<ByteWriter> Dest;  // receives the chunk as stored
  // Most bytes of the reply body taken (of a reply outside 2xx too); a
  // longer reply fails. 0 or less: a chunk of kMaxChunkSize's.
  int64_t Limit = 0;
};

// The largest chunk size a file record may give, well above the 1 to 16 MiB
// chunks in use; a larger one is refused before anything is allocated.
inline constexpr int64_t kMaxChunkSize = int64_t{64} << 20;
// Room past a chunk's plaintext size in a fetch: a stored chunk of n bytes
// takes n + 32 (IV and padding); the rest is slack.
inline constexpr int64_t kChunkReplyRoom = 544;

// ---- Files, keys and directories ----

struct AddFileKeyOpts {
  std::optional<morvane::RequestOpts> RequestOpts;
  std::string FileID;
  types::FileKeyOwnerType OwnerType;
  std::string OwnerID;
  std::string Key;  // already wrapped, base64
};

struct AddUserFileKeyOpts {
  std::optional<morvane::RequestOpts> RequestOpts;
  std::string FileID;
  std::string UserID;
  base::Bytes Key;  // the plain file key
  std::optional<types::RSAPublicKey> PublicKey;  // fetched when absent
};

struct AddDirectoryEntryOpts {
  std::optional<morvane::RequestOpts> RequestOpts;
  std::string DirectoryID;
  std::string EntryName;
  std::string TargetType;
  std::string TargetID;
  bool NoEscapeName = false;  // EntryName is already escaped for a path
};

struct newDirBody {
  std::string Name;
};
ZR_JSON_FIELDS(newDirBody, ZR_FIELD(Name, "name"))
struct addEntryBody {
  std::string Type, ID;
};
ZR_JSON_FIELDS(addEntryBody, ZR_FIELD(Type, "type"), ZR_FIELD(ID, "id"))
struct renameEntryBody {
  std::string Name;
};
ZR_JSON_FIELDS(renameEntryBody, ZR_FIELD(Name, "name"))
// projectBody, the body of the three project operations, is shared with the
// drive routes (drive_routes.h).

using DirectoryEntries = std::map<std::string, types::DirectoryEntry>;

// Vault operations of Client: X(Name, Result, (parameters), (arguments)).
#define MORVANE_VAULT_OPERATIONS(X)                                                                           \
  X(UploadFile, int64_t, (const UploadFileOpts& opts), (opts))                                               \
  X(UploadFileChunk, void, (const UploadFileChunkOpts& opts), (opts))                                        \
  X(DownloadFile, int64_t, (const DownloadFileOpts& opts), (opts))                                           \
  X(DownloadFileChunk, int64_t, (const DownloadFileChunkOpts& opts), (opts))                                 \
  X(GetFileInfo, types::FileInfo, (std::string_view fileID, const RequestOpts* opts = nullptr), (fileID, opts)) \
  X(CreateFile, types::FileInfo, (const types::NewFileSpec& spec, const RequestOpts* opts = nullptr),        \
    (spec, opts))                                                                                            \
  X(AddFileKey, types::FileKey, (const AddFileKeyOpts& opts), (opts))                                        \
  X(AddUserFileKey, types::FileKey, (const AddUserFileKeyOpts& opts), (opts))                                \
  X(GetUserDirectory, types::Directory, (const RequestOpts* opts = nullptr), (opts))                         \
  X(GetGroupDirectory, types::Directory, (std::string_view groupID, const RequestOpts* opts = nullptr),      \
    (groupID, opts))                                                                                         \
  X(GetDirectory, types::Directory, (std::string_view dirID, const RequestOpts* opts = nullptr), (dirID, opts)) \
  X(CreateDirectory, types::Directory,                                                                       \
    (std::string_view parentID, std::string_view name, const RequestOpts* opts = nullptr),                   \
    (parentID, name, opts))                                                                                  \
  X(AddDirectoryEntry, types::Directory, (const AddDirectoryEntryOpts& opts), (opts))                        \
  X(RenameDirectoryEntry, types::Directory,                                                                  \
    (std::string_view dirID, std::string_view name, std::string_view newName,                                \
     const RequestOpts* opts = nullptr),                                                                     \
    (dirID, name, newName, opts))                                                                            \
  X(RemoveDirectoryEntry, types::Directory,                                                                  \
    (std::string_view dirID, std::string_view name, const RequestOpts* opts = nullptr), (dirID, name, opts)) \
  X(HeightenDirectoryProject, void,                                                                          \
    (std::string_view dirID, std::string_view projectID, const RequestOpts* opts = nullptr),                 \
    (dirID, projectID, opts))                                                                                \
  X(SetDirectoryProject, void,                                                                               \
    (std::string_view dirID, std::string_view projectID, const RequestOpts* opts = nullptr),                 \
    (dirID, projectID, opts))                                                                                \
  X(LessenDirectoryProject, void,                                                                            \
    (std::string_view dirID, std::string_view projectID, const RequestOpts* opts = nullptr),                 \
    (dirID, projectID, opts))

// Vault operations of clientImpl outside Client, same form.
#define MORVANE_VAULT_IMPL_OPERATIONS(X)                                                                      \
  X(GetDirectoryEntries, DirectoryEntries, (std::string_view dirID, const RequestOpts* opts = nullptr),      \
    (dirID, opts))                                                                                           \
  X(DeleteDirectory, void, (std::string_view dirID, const RequestOpts* opts = nullptr), (dirID, opts))

// ---- Pipeline pieces shared by uploads and downloads ----

// The process-wide chunk buffer pool. getChunkBuffer gives a buffer of n
// bytes (its content unspecified) whose memory goes back to the pool when
// it is dropped; one under 1 MiB comes from the heap. While a
// ChunkPoolUse lives (one per running transfer), the pool keeps up to
// 256 MiB of dropped buffers for the next chunks; when the last ends,
// their memory goes back to the system. Safe from many threads.
ChunkBuffer getChunkBuffer(size_t n);
base::BufferPool::Use ChunkPoolUse();

class Client;

// One chunk as stored (IV and ciphertext) in a chunk buffer, with room for
// size plaintext bytes (it grows past them); no retries. Dest of opts is
// not used.
base::Result<ChunkBuffer> fetchChunk(const base::Context& ctx, Client& client, DownloadFileChunkOpts opts,
                                     int64_t size);

// Runs attempt up to 4 times, waiting 0.5, 1 and 2 s between tries while
// the error is retryable and ctx is not done; gives the last attempt's error.
base::Status retryChunk(const base::Context& ctx, const std::function<base::Status()>& attempt);
// An ErrorResponse in the chain: status >= 500 or 429. Else no for a
// cancellation or deadline, yes for any other (transport) failure.
bool retryableChunkError(const base::Error& err);

// The multipart/form-data framing of one chunk body.
struct MultipartFraming {
  std::string prefix, suffix, contentType;
};
// Fails for a file ID with a control character, which a part header
// cannot carry safely.
base::Result<MultipartFraming> multipartFraming(std::string_view fileID);

}  // namespace morvane
