// A bundle file the window imports, read as a request body in pieces so
// that the import never holds the whole file in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace mainapp {

// The event the window emits while a file import reads; its data is
// {"done": bytes read so far, "total": the file's size}.
inline constexpr std::string_view kImportProgressEvent = "import:progress";

// Reads an open file to its end. Owns the descriptor.
//
// progress(done, total) runs on the reading thread: after a read that moves
// done on by at least a hundredth of total (or 4 MiB, whichever is less)
// since the last report, and once when the end is reached.
// Threading: one reader at a time, as every request body.
class FileBody : public base::http::BodyReader {
 public:
  using Progress = std::function<void(uint64_t done, uint64_t total)>;

  FileBody(int fd, uint64_t size, Progress progress);
  ~FileBody() override;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  base::Result<size_t> read(char* buffer, size_t size) override;
  uint64_t size() const { return size_; }

 private:
  void report(bool at_end);

  int fd_;
  uint64_t size_;
  uint64_t done_ = 0;
  uint64_t reported_ = 0;
  bool finished_ = false;
  Progress progress_;
};

// Opens path read-only as a body. Fails with "open PATH: REASON" or
// "PATH is not a regular file".
base::Result<std::shared_ptr<FileBody>> openBodyFile(const std::string& path, FileBody::Progress progress);

}  // namespace mainapp
