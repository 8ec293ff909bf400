// A read-only file system over one ZIP archive, for serving an
// application's files straight out of its bundle.
//
// Paths are absolute and '/'-separated; they are cleaned lexically first,
// so "/a/../index.html" is "/index.html". Names are case-sensitive. Folders
// exist only through the entries below them. An entry of at most
// maxInflateSize bytes is inflated once and then served from memory while
// the inflate cache's limits allow (CacheLimits); any other streams through
// the decompressor on every open. Both kinds seek to any offset.
//
// Threading: a zipFS is shared by every request of its server. The entry
// list and the archive are read-only; `mu` guards the list against Close,
// and the inflate cache has its own lock. An opened File belongs to the one
// request that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "zipfs/archive.h"
#include "zipfs/inflate_cache.h"

namespace zipfs {

inline constexpr uint64_t maxInflateSize = 33554432;  // 32 MiB

inline constexpr uint32_t kModeDir = 1u << 31;

// Attached to the error of a path that is not in the archive: it tests as
// a missing file (IsNotExist).
struct PathErrorDetail : base::ErrorDetail {
  std::string Op;
  std::string Path;
};
bool IsNotExist(const base::Error& err);

// What a path is. Valid as long as the zipFS it came from.
struct zipFI {
  std::string name;            // last element; empty for the root
  const Entry* file = nullptr;  // none for a directory

  const std::string& Name() const { return name; }
  uint64_t Size() const { return file ? file->uncompressed_size : 0; }
  // The DOS date and time read as UTC, in UNIX seconds; 0 (no time) for a directory.
  int64_t ModTime() const { return file ? file->dos_modified : 0; }
  uint32_t Mode() const { return file ? 0444 : (kModeDir | 0555); }
  bool IsDir() const { return file == nullptr; }
};

enum class Whence { kStart, kCurrent, kEnd };

class File {
 public:
  virtual ~File() = default;
  // Up to n bytes; 0 at the end.
  virtual base::Result<size_t> Read(char* out, size_t n) = 0;
  // The new position from the start.
  virtual base::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  virtual base::Status Close() = 0;
};

// An entry's whole content in memory (shared with the cache).
class inflatedFile final : public File {
 public:
  explicit inflatedFile(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* out, size_t n) override;
  base::Result<size_t> ReadAt(char* out, size_t n, int64_t offset) const;
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  base::Status Close() override { return {}; }
  int64_t Len() const;  // bytes left after the position
  int64_t Size() const { return static_cast<int64_t>(data_->size()); }
  const std::shared_ptr<const std::string>& Bytes() const { return data_; }

 private:
  std::shared_ptr<const std::string> data_;
  int64_t pos_ = 0;
};

// A streamed entry: reads decompress as they go. A seek forward skips
// (straight there in a stored entry, decompressing up to it in a deflated
// one); a seek back opens the entry afresh first. A position past the end
// reads nothing.
class zipSeek final : public File {
 public:
  zipSeek(std::shared_ptr<const Archive> archive, const Entry* entry, std::unique_ptr<EntryReader> reader)
      : archive_(std::move(archive)), entry_(entry), reader_(std::move(reader)) {}
  base::Result<size_t> Read(char* out, size_t n) override;
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  base::Status Close() override;

 private:
  std::shared_ptr<const Archive> archive_;
  const Entry* entry_;
  std::unique_ptr<EntryReader> reader_;
  int64_t pos_ = 0;  // where the next Read starts
  uint64_t at_ = 0;  // where reader_ stands
};

class zipFS {
 public:
  // The entries sorted by name, an empty cache.
  static std::shared_ptr<zipFS> New(std::shared_ptr<const Archive> archive, std::string name,
                                    CacheLimits limits = defaultCacheLimits());

  base::Result<std::unique_ptr<File>> Open(std::string_view path) const;
  base::Result<zipFI> Stat(std::string_view path) const;
  base::Result<zipFI> Lstat(std::string_view path) const { return Stat(path); }
  // The children of a directory in name order, each once.
  base::Result<std::vector<zipFI>> ReadDir(std::string_view path) const;
  std::string RootType(std::string_view) const { return {}; }
  std::string String() const { return "zip(" + name_ + ")"; }
  // Empties the entry list and drops the cache.
  base::Status Close();
  // Inflated bytes held now, cached or still read.
  uint64_t InflatedBytes() const { return cache_.bytes(); }

 private:
  explicit zipFS(CacheLimits limits) : cache_(limits) {}
  struct statResult {
    size_t pos = 0;
    zipFI fi;
  };
  base::Result<statResult> stat(std::string_view path) const;
  // nullptr: stream the entry.
  base::Result<std::shared_ptr<const std::string>> inflate(const Entry* entry) const;

  std::shared_ptr<const Archive> archive_;
  std::string name_;
  mutable base::SharedMutex mu;                   // shared by lookups, which every request makes
  std::vector<const Entry*> list GUARDED_BY(mu);  // sorted by name
  mutable InflateCache cache_;
};

// The archive name of a path: cleaned, without its leading '/'. Fails
// with "stat: not an absolute path: %s" for a relative path.
base::Result<std::string> zipPath(std::string_view path);

// Opens the archive in reader as a file system.
base::Result<std::shared_ptr<zipFS>> OpenZipFSReader(std::string name, std::shared_ptr<ReaderAt> reader,
                                                     CacheLimits limits = defaultCacheLimits());

}  // namespace zipfs
