// The records every file operator produces: directory entries, the write
// mode, and the transfer statistics sent on a request's stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agentcore/connection/types.h"
#include "base/json_record.h"
#include "base/msgpack.h"

namespace agentcore::files {

// One of "file", "directory", "symlink", "namedpipe", "socket", "unknown".
using DirectoryEntryType = std::string;
inline constexpr const char* kTypeFile = "file";
inline constexpr const char* kTypeDirectory = "directory";
inline constexpr const char* kTypeSymlink = "symlink";
inline constexpr const char* kTypeNamedPipe = "namedpipe";
inline constexpr const char* kTypeSocket = "socket";
inline constexpr const char* kTypeUnknown = "unknown";

// Used by the remote operators' own permission operations.
using InheritMode = int64_t;

// "overwrite" or "append".
using FileMode = std::string;
inline constexpr const char* kModeOverwrite = "overwrite";
inline constexpr const char* kModeAppend = "append";

struct File {
  std::string ID;                             // "id": the full local path for native drives
  std::string Name;                           // "name"
  DirectoryEntryType Type;                    // "type"
  int64_t Size = 0;                           // "size"
  uint32_t Perm = 0;                          // "perm"
  std::chrono::system_clock::time_point ModTime;  // "modTime"
  bool Hidden = false;                        // "hidden"
  std::string LinkTarget;                     // "link", omitted when empty
  std::string MimeType;                       // "mimeType"
  std::string Error;                          // "error", omitted when empty
};
ZR_JSON_FIELDS(File, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Type, "type"), ZR_FIELD(Size, "size"),
               ZR_FIELD(Perm, "perm"), ZR_FIELD(ModTime, "modTime"), ZR_FIELD(Hidden, "hidden"),
               ZR_FIELD(LinkTarget, "link", base::json::kOmitEmpty), ZR_FIELD(MimeType, "mimeType"),
               ZR_FIELD(Error, "error", base::json::kOmitEmpty))

// Progress of an upload as a whole.
struct TransferStats {
  std::string Type = "overall";  // "type"
  int64_t TransferredBytes = 0;  // "transferredBytes"
  int64_t TransferredFiles = 0;  // "transferredFiles"
};
ZR_JSON_FIELDS(TransferStats, ZR_FIELD(Type, "type"), ZR_FIELD(TransferredBytes, "transferredBytes"),
               ZR_FIELD(TransferredFiles, "transferredFiles"))

// The totals of an upload before it starts.
struct TotalTransferStats {
  std::string Type = "stats";  // "type"
  int64_t TotalBytes = 0;      // "totalBytes"
  int64_t TotalFiles = 0;      // "totalFiles"
  int64_t TotalDirs = 0;       // "totalDirs"
};
ZR_JSON_FIELDS(TotalTransferStats, ZR_FIELD(Type, "type"), ZR_FIELD(TotalBytes, "totalBytes"),
               ZR_FIELD(TotalFiles, "totalFiles"), ZR_FIELD(TotalDirs, "totalDirs"))

// Progress and result of one download.
struct FileTransferStats {
  std::string Type;                                  // "type"
  int64_t BytesTotal = 0;                            // "bytesTotal"
  int64_t BytesTransferred = 0;                      // "bytesTransferred"
  int64_t ChunksTotal = 0;                           // "chunksTotal"
  int64_t ChunksTransferred = 0;                     // "chunksTransferred"
  double Progress = 0;                               // "progress"
  std::shared_ptr<connection::VMError> Error;        // "error", omitted when absent
};
ZR_JSON_FIELDS(FileTransferStats, ZR_FIELD(Type, "type"), ZR_FIELD(BytesTotal, "bytesTotal"),
               ZR_FIELD(BytesTransferred, "bytesTransferred"), ZR_FIELD(ChunksTotal, "chunksTotal"),
               ZR_FIELD(ChunksTransferred, "chunksTransferred"), ZR_FIELD(Progress, "progress"),
               ZR_FIELD(Error, "error", base::json::kOmitEmpty))

// Progress of one file of an upload.
struct CurrentFileTransferStats {
  std::string Type = "file";                   // "type"
  std::string Name;                            // "name"
  int64_t TotalBytes = 0;                      // "totalBytes"
  int64_t TransferredBytes = 0;                // "transferredBytes"
  std::shared_ptr<connection::VMError> Error;  // "error", omitted when absent
};
ZR_JSON_FIELDS(CurrentFileTransferStats, ZR_FIELD(Type, "type"), ZR_FIELD(Name, "name"),
               ZR_FIELD(TotalBytes, "totalBytes"), ZR_FIELD(TransferredBytes, "transferredBytes"),
               ZR_FIELD(Error, "error", base::json::kOmitEmpty))

}  // namespace agentcore::files
