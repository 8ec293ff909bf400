// Uploads of local files: whole files up to 4 MB, and chunked upload
// sessions.
#include <filesystem>
#include <fstream>

#include "base/json_record.h"
#include "base/text.h"
#include "onedrive/client.h"

namespace onedrive {

namespace {

using base::http::path_escape;

// 4 MiB (4 * 1024 * 1024 bytes), inclusive: a file of exactly this size still takes the
// one-request path.
constexpr int64_t kSimpleUploadLimit = 4194304;
// 60 MiB, which is 192 * kChunkUnit, so the largest permitted chunk also passes the
// multiple-of-320-KiB test.
constexpr int64_t kChunkLimit = 62914560;
constexpr int64_t kChunkUnit = 327680;

// An empty driveID selects the signed-in user's default drive; otherwise the drive is named in the
// path. Each ID is escaped by itself, so a slash or colon inside one cannot change the structure
// of the path.
std::string driveItemPath(const std::string& driveID, const std::string& itemID) {
  if (driveID.empty()) return "me/drive/items/" + path_escape(itemID);
  return "me/drives/" + path_escape(driveID) + "/items/" + path_escape(itemID);
}

// Directories are rejected before file_size is asked for, which gives them their own message. Both
// filesystem calls use the error_code form, so failures come back as a Result and not as an
// exception.
base::Result<int64_t> regularFileSize(const std::string& localPath) {
  std::error_code ec;
  auto st = std::filesystem::status(localPath, ec);
  if (ec) return base::fail("stat " + localPath + ": " + ec.message());
  if (std::filesystem::is_directory(st)) return base::fail("Only file is allowed to be uploaded here.");
  auto size = std::filesystem::file_size(localPath, ec);
  if (ec) return base::fail("stat " + localPath + ": " + ec.message());
  return static_cast<int64_t>(size);
}

// Loads the whole file into memory, so the simple uploads compare the size with kSimpleUploadLimit
// before they call this. Binary mode keeps the bytes as they are on disk.
base::Result<std::string> readAll(const std::string& localPath) {
  std::ifstream in(localPath, std::ios::binary);
  if (!in) return base::fail("open " + localPath + ": cannot open the file");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::fail("read " + localPath + ": read failed");
  return data;
}

// The sniffed type, or empty when the leading bytes are not recognised.
std::string detectedType(const std::string& data) {
  // application/octet-stream is the sniffer's answer for unknown content. It becomes an empty
  // string here, and callers pass that on as the request's type.
  std::string t = base::http::detect_content_type(data);
  return t == "application/octet-stream" ? std::string() : t;
}

std::string fileName(const std::string& localPath) { return std::filesystem::path(localPath).filename().string(); }

}  // namespace

// The checks that need no network come first, so bad arguments, a directory or an oversized file
// fail before a request is built.
base::Result<DriveItem> DriveItemsService::UploadNewFile(const base::Context& ctx, const std::string& driveID,
                                                         const std::string& parentID, const std::string& localPath) {
  if (parentID.empty())
    return base::fail("Please provide the destination, i.e. the ID of the parent folder for this new item.");
  if (localPath.empty()) return base::fail("Please provide the path to the file on local.");
  TRY_ASSIGN(int64_t size, regularFileSize(localPath));
  if (size > kSimpleUploadLimit)
    return base::fail("Only file with size less than or equal to 4MB is allowed to be uploaded here.");
  TRY_ASSIGN(auto data, readAll(localPath));
  std::string type = detectedType(data);
  // Path-based addressing: the name sits between ":/" and ":/content" below the parent's ID. With
  // no driveID, parent P1 and /tmp/a.txt this gives me/drive/items/P1:/a.txt:/content plus the
  // query. The rename behaviour makes the service choose another name when a.txt already exists,
  // so the returned item's name can differ from the local one.
  std::string path = driveItemPath(driveID, parentID) + ":/" + path_escape(fileName(localPath)) +
                     ":/content?@microsoft.graph.conflictBehavior=rename";
  // The type must be sniffed before this line, because data is moved into the request body here.
  TRY_ASSIGN(auto req, c_->NewFileUploadRequest(path, type, std::make_shared<std::string>(std::move(data))));
  return c_->DoInto<DriveItem>(ctx, std::move(req));
}

// Replaces the content of an existing item and keeps its ID. The item is fetched first, so that a
// folder or a file of another type is refused before any content is sent.
base::Result<DriveItem> DriveItemsService::UploadToReplaceFile(const base::Context& ctx, const std::string& driveID,
                                                               const std::string& localPath,
                                                               const std::string& itemID) {
  if (localPath.empty()) return base::fail("Please provide the path to the file on local.");
  if (itemID.empty()) return base::fail("Please provide the id of the existing item to replace.");
  TRY_ASSIGN(int64_t size, regularFileSize(localPath));
  if (size > kSimpleUploadLimit)
    return base::fail("Only file with size less than or equal to 4MB is allowed to be uploaded here.");
  TRY_ASSIGN(auto existing, Get(ctx, itemID));
  // File is set only on items that are files; this test also guards the reads of
  // existing.File->MimeType below.
  if (!existing.File) return base::fail("It's prohibited to replace a drive item which is not a file.");
  TRY_ASSIGN(auto data, readAll(localPath));
  std::string type = detectedType(data);
  // The comparison is exact text. Content the sniffer does not recognise has an empty type, so it
  // can replace only an item whose MimeType is empty too.
  if (existing.File->MimeType != type)
    return base::fail("It's prohibited to replace a file with MIME Type " + base::quote(existing.File->MimeType) +
                      " which is not the same type as the uploaded file with MEME Type " + base::quote(type) + ".");
  TRY_ASSIGN(auto req, c_->NewFileUploadRequest(driveItemPath(driveID, itemID) + "/content", type,
                                                std::make_shared<std::string>(std::move(data))));
  return c_->DoInto<DriveItem>(ctx, std::move(req));
}

// Creates an upload session, then sends the file's chunks to the session's URL one after another
// in file order. The first chunk that fails ends the upload with its error.
base::Result<DriveItem> DriveItemsService::UploadNewFileLarge(const base::Context& ctx, const std::string& driveID,
                                                              const std::string& parentID,
                                                              const std::string& localPath, int64_t chunkSize) {
  if (parentID.empty())
    return base::fail("Please provide the destination, i.e. the ID of the parent folder for this new item.");
  if (localPath.empty()) return base::fail("Please provide the path to the file on local.");
  TRY_ASSIGN(int64_t size, regularFileSize(localPath));
  // A chunkSize of 0 is valid and means a single chunk, so only negative values are refused here.
  // The single chunk must still fit kChunkLimit, which is why size is tested for that case below.
  if (chunkSize < 0) return base::fail("Size per split must be a positive number");
  if (chunkSize > kChunkLimit) return base::fail("Size per split must be lesser than 60MiB");
  if (chunkSize == 0 && size > kChunkLimit)
    return base::fail("Only file with size less than or equal to 60MiB is allowed to be uploaded in a single split");
  // Zero passes this test as well, since 0 % kChunkUnit is 0. The last chunk may be shorter than
  // the unit; only the nominal size is checked.
  if (chunkSize % kChunkUnit != 0) return base::fail("Size per split should be a multiple of 320 KiB (327,680 bytes)");

  std::string name = path_escape(fileName(localPath));
  std::string path = driveID.empty() ? "me/drive/items/" + path_escape(parentID) + ":/" + name + ":/createUploadSession"
                                     : "me/drives/" + path_escape(driveID) + "/items/" + path_escape(parentID) + ":/" +
                                           name + ":/createUploadSession";
  auto creation = base::json::encode(UploadSessionCreationBody{NewUploadSessionCreationRequest{"rename"}, false});
  TRY_ASSIGN(auto createReq, c_->NewRequest("POST", path, &creation));
  auto session = c_->DoInto<NewUploadSessionCreationResponse>(ctx, std::move(createReq));
  if (!session) return base::fail(base::Error::wrapped_as("session creation failed " + session.error().text(),
                                                          std::move(session.error())));

  std::ifstream in(localPath, std::ios::binary);
  if (!in) return base::fail("open " + localPath + ": cannot open the file");
  // A chunk size of 0 sends the whole file at once; an empty file still
  // sends one (empty) chunk.
  int64_t per = chunkSize == 0 ? std::max<int64_t>(size, 1) : chunkSize;
  // Division rounded up, and at least 1. For size 1000000 and chunkSize 327680 the quotient is 3
  // with 16960 left over, so 4 chunks. For an empty file sent whole, per is 1 rather than 0, which
  // keeps the division valid, and the 0 chunks become 1.
  int64_t chunks = std::max<int64_t>(1, size / per + (size % per != 0 ? 1 : 0));
  UploadSessionUploadResponse last;
  for (int64_t i = 0; i < chunks; ++i) {
    // The last chunk takes what remains: in the 1000000-byte example, chunk 3 starts at 983040 and
    // holds 16960 bytes. A new buffer is made each turn because the request shares ownership of
    // it.
    auto chunk = std::make_shared<std::string>(static_cast<size_t>(std::min(per, size - i * per)), '\0');
    in.read(chunk->data(), static_cast<std::streamsize>(chunk->size()));
    chunk->resize(static_cast<size_t>(in.gcount()));
    // The offset and the total size tell the service which range of the file this chunk covers.
    TRY_ASSIGN(auto req, c_->NewSessionFileUploadRequest(session->UploadURL, i * per, size, chunk));
    // Each response overwrites the one before, so after the loop last holds the answer to the
    // final chunk.
    TRY_ASSIGN(last, c_->DoInto<UploadSessionUploadResponse>(ctx, std::move(req)));
  }
  // The service returns the finished item only once it has every range, so an empty ID after the
  // last chunk means the session is not complete.
  if (last.Item.Id.empty())
    return base::fail(
        "something went wrong. file upload incomplete. consider upload the file in a step-by-step manner");
  return last.Item;
}

}  // namespace onedrive
