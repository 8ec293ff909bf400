/*
 * Collects bundle uploads that arrive in pieces, each in a temporary file of its own, until the
 * whole file is handed on as a FileBody. begin opens an entry, append grows it strictly from front
 * to back, and finish, cancel or clear take it out of the table. mu_ guards the table and is held
 * just for lookups and changes there, while each upload's own mutex covers the slow reads and
 * writes; the two are not held together. Shared ownership keeps an upload alive for a call still
 * using it after its entry is gone.
 */
#include "mainapp/window_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/system/temp_file.h"

namespace mainapp {

struct PageUploads::Upload {
  explicit Upload(platform::system::TempFile f, uint64_t n) : file(std::move(f)), size(n) {}
  // Runs when the last holder lets go, so a piece still being written keeps its descriptor open.
  // finish sets fd to -1 and empties path, which turns both steps off.
  ~Upload() {
    if (file.fd >= 0) ::close(file.fd);
    if (!file.path.empty()) ::unlink(file.path.c_str());
  }
  platform::system::TempFile file;
  const uint64_t size;
  base::Mutex mu;                        // one piece at a time
  // Also the one offset the next piece may start at; it moves when a whole piece is on file, not
  // with each write.
  uint64_t received GUARDED_BY(mu) = 0;
  bool gone GUARDED_BY(mu) = false;      // out of the table
};

PageUploads::PageUploads(std::string directory, UploadLimits limits)
    : directory_(std::move(directory)), limits_(limits) {}

PageUploads::~PageUploads() { clear(); }

base::Result<std::string> PageUploads::begin(uint64_t size) {
  if (size > limits_.max_size) {
    return base::fail(fmt::format("a bundle may have at most {} bytes", limits_.max_size),
                      std::string(base::http::kBodyTooLargeCode));
  }
  TRY_ASSIGN(auto nonce, base::random_bytes(16));
  TRY_ASSIGN(auto file, platform::system::CreateTempFile(directory_, "window-upload.szip.*.tmp"));
  std::string id = base::hex_encode(nonce);
  auto upload = std::make_shared<Upload>(std::move(file), size);
  std::shared_ptr<Upload> dropped;  // its file goes once the lock is let go
  {
    base::MutexLock l(mu_);
    pending_.emplace_back(id, std::move(upload));
    // Checked after adding: with a limit of 4, the fifth upload pushes out the first.
    if (pending_.size() > limits_.max_pending) {
      dropped = std::move(pending_.front().second);
      pending_.erase(pending_.begin());
    }
  }
  base::log::printf("Receiving a bundle of {} bytes from the window's page", size);
  if (dropped) base::log::write("Dropped the oldest unfinished bundle upload of the window's page");
  return id;
}

PageUploads::Pending::const_iterator PageUploads::locate(const std::string& id) const {
  return std::find_if(pending_.begin(), pending_.end(),
                      [&](const auto& entry) { return base::secure_equals(entry.first, id); });
}

std::shared_ptr<PageUploads::Upload> PageUploads::find(const std::string& id) const {
  base::MutexLock l(mu_);
  auto it = locate(id);
  return it == pending_.end() ? nullptr : it->second;
}

std::shared_ptr<PageUploads::Upload> PageUploads::take(const std::string& id) {
  std::shared_ptr<Upload> upload;
  {
    base::MutexLock l(mu_);
    auto it = locate(id);
    if (it == pending_.end()) return nullptr;
    upload = it->second;
    pending_.erase(it);
  }
  // Waits for a piece on its way; one that queues after this finds it gone.
  base::MutexLock l(upload->mu);
  upload->gone = true;
  return upload;
}

namespace {

base::Error noUpload() { return base::Error("no upload has this id", std::string(kNoUploadCode)); }

}  // namespace

base::Status PageUploads::append(const std::string& id, uint64_t offset, base::http::BodyReader& body) {
  auto upload = find(id);
  if (!upload) return base::fail(noUpload());
  base::MutexLock l(upload->mu);
  // take or clear may have removed the upload between find and this lock.
  if (upload->gone) return base::fail(noUpload());
  const uint64_t start = upload->received;
  if (offset != start) {
    return base::fail(fmt::format("the piece starts at byte {}, but the upload has {} bytes", offset, start),
                      std::string(kWrongOffsetCode));
  }
  // received never passes size, so the subtraction cannot wrap.
  const uint64_t room = std::min(limits_.max_piece, upload->size - start);
  const int fd = upload->file.fd;
  // The byte beyond room lets an overlong body show itself. With room 0 the buffer still has 1
  // byte, so an empty piece passes and a single byte is refused.
  std::string buffer(std::min<uint64_t>(room + 1, 256 << 10), '\0');
  uint64_t written = 0;
  auto failed = [&](base::Error e) -> base::Status {
    // Cut back to what the upload had, so that the piece can come again.
    if (::ftruncate(fd, static_cast<off_t>(start)) != 0) {
      base::log::printf("Could not cut a failed piece off a bundle upload: {}", std::strerror(errno));
    }
    return base::fail(std::move(e));
  };
  for (;;) {
    auto n = body.read(buffer.data(), buffer.size());
    if (!n) return failed(n.error());
    if (*n == 0) break;
    if (written + *n > room) {
      // Names the tighter limit: an upload of 20 MiB that has 18 has room for 2, so the text
      // speaks of the upload's size and not of the 16 MiB piece limit.
      std::string text = room < limits_.max_piece
                             ? fmt::format("the piece passes the upload's {} bytes", upload->size)
                             : fmt::format("a piece may have at most {} bytes", limits_.max_piece);
      return failed(base::Error(std::move(text), std::string(base::http::kBodyTooLargeCode)));
    }
    for (size_t done = 0; done < *n;) {
      // The offset is absolute, so a short write goes on where it stopped, and a piece sent again
      // after a failure overwrites the same bytes.
      ssize_t w = ::pwrite(fd, buffer.data() + done, *n - done, static_cast<off_t>(start + written + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(base::Error(base::errno_text("write", upload->file.path, errno)));
      done += static_cast<size_t>(w);
    }
    written += *n;
  }
  upload->received = start + written;
  return {};
}

base::Result<std::shared_ptr<FileBody>> PageUploads::finish(const std::string& id) {
  auto upload = take(id);
  if (!upload) return base::fail(noUpload());
  base::MutexLock l(upload->mu);
  // The entry is already out of the table, so a finish that comes too early costs the upload; the
  // page has to begin again.
  if (upload->received != upload->size) {
    return base::fail(fmt::format("the upload has {} of its {} bytes", upload->received, upload->size),
                      std::string(kIncompleteCode));
  }
  // The name goes now; the import reads through the descriptor.
  ::unlink(upload->file.path.c_str());
  upload->file.path.clear();
  // Together with the emptied path this leaves the Upload's destructor nothing to do; the
  // descriptor must now be closed here or passed on.
  int fd = std::exchange(upload->file.fd, -1);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return base::fail(std::string("seek the upload: ") + std::strerror(err));
  }
  return std::make_shared<FileBody>(fd, upload->size, nullptr);
}

bool PageUploads::cancel(const std::string& id) { return take(id) != nullptr; }

void PageUploads::clear() {
  Pending all;
  {
    base::MutexLock l(mu_);
    all.swap(pending_);
  }
  // Waits for the piece in progress on each upload; the files go when the local table is
  // destroyed, after these locks.
  for (auto& [id, upload] : all) {
    base::MutexLock l(upload->mu);
    upload->gone = true;
  }
}

size_t PageUploads::pending() const {
  base::MutexLock l(mu_);
  return pending_.size();
}

}  // namespace mainapp
