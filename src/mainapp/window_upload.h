// Bundles the launcher page hands the window in pieces. The window's web
// view gives its asset handler no blob bodies, so a dropped file (or bytes
// the page fetched) comes as a run of byte pieces, each appended to a
// temporary file of its own, and the whole file then goes to the import.
//
// Threading: every method may be called from several threads at once; the
// pieces of one upload are taken one at a time, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/mutex.h"
#include "launcher/catalogue/app_bundle.h"
#include "mainapp/bundle_file.h"

namespace mainapp {

// The window's own requests: the App answers them in front of the asset
// handler, and the loopback server has no such route.
//   POST   <path>?size=N             begins; 201 {"id": "<32 hex digits>"}
//   POST   <path>/<id>?offset=N      appends the body at offset N; 204
//   POST   <path>/<id>/finish        imports; POST /zorurud/apps's reply
//   DELETE <path>/<id>               cancels; 204
inline constexpr std::string_view kUploadsPath = "/zorurud/window/uploads";

struct UploadLimits {
  uint64_t max_size = launcher::catalogue::kMaxBundleBytes;  // of one upload
  uint64_t max_piece = uint64_t{16} << 20;
  size_t max_pending = 4;  // a new upload past it drops the oldest
};

// Codes of the store's refusals (beside base::http::kBodyTooLargeCode).
inline constexpr std::string_view kNoUploadCode = "no-such-upload";
inline constexpr std::string_view kWrongOffsetCode = "wrong-offset";
inline constexpr std::string_view kIncompleteCode = "upload-incomplete";

class PageUploads {
 public:
  // Temporary files go to directory, named "window-upload.szip.<n>.tmp"
  // (the launcher's start-up tidy removes what a crash left there).
  explicit PageUploads(std::string directory, UploadLimits limits = {});
  ~PageUploads();  // removes every pending file
  PageUploads(const PageUploads&) = delete;
  PageUploads& operator=(const PageUploads&) = delete;

  // A new upload of size bytes and its id; kBodyTooLargeCode past max_size.
  base::Result<std::string> begin(uint64_t size);
  // Appends what body gives as the bytes from offset on. A refused or
  // failed piece leaves nothing of itself: kNoUploadCode, kWrongOffsetCode
  // when offset is not the count received so far, kBodyTooLargeCode past
  // max_piece or the upload's size, else the read or write error.
  base::Status append(const std::string& id, uint64_t offset, base::http::BodyReader& body);
  // Takes the upload out of the table and removes its file's name, which
  // happens whatever the outcome; returns the file, read from its start.
  // kNoUploadCode, or kIncompleteCode while bytes are missing.
  base::Result<std::shared_ptr<FileBody>> finish(const std::string& id);
  // False when there was no such upload.
  bool cancel(const std::string& id);
  void clear();
  size_t pending() const;

 private:
  struct Upload;
  using Pending = std::vector<std::pair<std::string, std::shared_ptr<Upload>>>;
  Pending::const_iterator locate(const std::string& id) const REQUIRES(mu_);
  std::shared_ptr<Upload> find(const std::string& id) const;
  std::shared_ptr<Upload> take(const std::string& id);

  const std::string directory_;
  const UploadLimits limits_;
  mutable base::Mutex mu_;
  Pending pending_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace mainapp
