/*
 * Reads ZIP archives through a positioned-read interface, so memory, a borrowed view and a file
 * all work alike. Opening finds the end record from the back of the data, loads the whole central
 * directory and turns it into entries. Opening an entry then reads its local header to find the
 * data and returns a sequential reader that copies or inflates it. Sizes and checksum are judged
 * when that reader reaches the end, so a caller has to read until it gets 0 to know the content is
 * whole. Entry readers hold the archive and its source alive.
 */
#include "zipfs/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/files.h"

namespace zipfs {
namespace {

using base::Result;

// The signatures are written as little-endian numbers: 0x06054b50 stands in the file as the bytes
// 50 4b 05 06, "PK" and two more.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kDirSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// Lengths of the fixed parts only; names, extra fields and comments follow them and are counted
// separately.
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64LocatorLen = 20;
constexpr size_t kEnd64Len = 56;
constexpr size_t kDirLen = 46;
constexpr size_t kLocalLen = 30;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kNtfsExtra = 0x000a;
constexpr uint16_t kUnixExtra = 0x000d;
constexpr uint16_t kInfoZipUnixExtra = 0x5855;
constexpr uint16_t kExtTimeExtra = 0x5455;
constexpr uint16_t kFlagDataDescriptor = 0x8;
constexpr size_t kChunk = 32 * 1024;

base::Error format_error() { return base::Error(std::string(kErrFormat)); }

// Little-endian cursor over a byte window; reads past the end give 0 and
// mark the cursor short.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  size_t left() const { return b_.size(); }
  bool short_read() const { return short_; }
  // Takes n bytes, lowest first: 50 4b gives 0x4b50. A short read also empties the window, so
  // later reads of one byte or more fail too and a single short_read() check can cover a whole run
  // of fields.
  uint64_t uint(size_t n) {
    if (b_.size() < n) {
      short_ = true;
      b_ = {};
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(b_[i])) << (8 * i);
    b_.remove_prefix(n);
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(uint(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint(4)); }
  uint64_t u64() { return uint(8); }
  // Returns a view into the window, not a copy, so the bytes beneath must outlive it.
  std::string_view take(size_t n) {
    if (b_.size() < n) {
      short_ = true;
      b_ = {};
      return {};
    }
    auto s = b_.substr(0, n);
    b_.remove_prefix(n);
    return s;
  }

 private:
  std::string_view b_;
  bool short_ = false;
};

// Repeats because read_at may deliver less than asked; 0 before n bytes means the data ended
// early. The buffer is allocated up front, so callers bound n first.
Result<std::string> read_exact(const ReaderAt& r, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    auto got = r.read_at(offset + done, out.data() + done, n - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return base::fail(std::string(kErrUnexpectedEOF));
    done += *got;
  }
  return out;
}

// The time an extra field records, as the usual reader takes it: the last
// NTFS, UNIX or extended-timestamp field wins.
bool extra_field_time(std::string_view extra, int64_t* out) {
  bool found = false;
  Cursor c(extra);
  while (c.left() >= 4) {
    uint16_t tag = c.u16();
    uint16_t size = c.u16();
    // A field that claims more than is left ends the scan, but a time found earlier still counts.
    if (c.left() < size) break;
    Cursor f(c.take(size));
    switch (tag) {
      case kNtfsExtra: {
        // Inside the switch, continue moves on to the next extra field, so a malformed one is
        // passed over and does not fail the archive.
        if (f.left() < 4) continue;
        f.u32();  // reserved
        while (f.left() >= 4) {
          uint16_t attr = f.u16();
          uint16_t attr_size = f.u16();
          if (f.left() < attr_size) break;
          Cursor a(f.take(attr_size));
          // Attribute 1 holds three 8-byte times, the first being the modification time. This
          // continue goes to the next attribute of the same field.
          if (attr != 1 || attr_size != 24) continue;
          // 100 ns ticks since 1601-01-01 UTC.
          int64_t ticks = static_cast<int64_t>(a.u64());
          constexpr int64_t kEpoch1601 = -11644473600;
          int64_t secs = ticks / 10000000;
          // Division truncates towards zero, so negative ticks are corrected to round down: -1
          // tick gives second -1, not 0. As a normal case, 116444736000000000 ticks are
          // 11644473600 seconds, which gives Unix time 0.
          if (ticks % 10000000 < 0) --secs;
          *out = kEpoch1601 + secs;
          found = true;
        }
        break;
      }
      case kUnixExtra:
      case kInfoZipUnixExtra:
        if (f.left() < 8) continue;
        f.u32();  // access time
        *out = static_cast<int64_t>(f.u32());
        found = true;
        break;
      case kExtTimeExtra:
        // One flag byte and a 4-byte time are needed, and bit 0 of the flags says that the
        // modification time is present.
        if (f.left() < 5 || (f.uint(1) & 1) == 0) continue;
        *out = static_cast<int64_t>(f.u32());
        found = true;
        break;
      default:
        break;
    }
  }
  return found;
}

struct DirectoryEnd {
  uint64_t records = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

Result<DirectoryEnd> find_directory_end(const ReaderAt& r) {
  uint64_t total = r.size();
  if (total < kEndLen) return base::fail(format_error());
  // The end record sits in the last 22 + 65535 bytes (its comment is at most 64 KiB).
  uint64_t window = std::min<uint64_t>(total, kEndLen + 65535);
  TRY_ASSIGN(std::string tail, read_exact(r, total - window, window));
  // Searches backwards, so the match nearest the end wins. The start value is one too high because
  // the condition decrements it before use: a 22-byte tail starts at 1 and tests only position 0.
  for (size_t i = tail.size() - kEndLen + 1; i-- > 0;) {
    Cursor c(std::string_view(tail).substr(i));
    if (c.u32() != kEndSig) continue;
    c.u16();  // this disk
    c.u16();  // directory disk
    c.u16();  // records on this disk
    DirectoryEnd d;
    d.records = c.u16();
    d.size = c.u32();
    d.offset = c.u32();
    uint16_t comment = c.u16();
    // A comment that would run past the end shows that these bytes merely look like a signature,
    // and the search goes on. Bytes after the comment are tolerated.
    if (i + kEndLen + comment > tail.size()) continue;
    uint64_t end_at = total - window + i;
    // A field with all bits set may mean that the real value is in the zip64 record. Without a
    // locator the values are kept as they are, since 65535 records can also be a true count.
    if (d.records == 0xffff || d.size == 0xffffffff || d.offset == 0xffffffff) {
      if (end_at >= kEnd64LocatorLen) {
        // The locator stands directly before the end record. Failing to read it leaves the plain
        // values in force, but once its signature matches, an unreadable or wrong zip64 record
        // fails the archive.
        auto loc = read_exact(r, end_at - kEnd64LocatorLen, kEnd64LocatorLen);
        if (loc) {
          Cursor l(*loc);
          if (l.u32() == kEnd64LocatorSig) {
            l.u32();  // disk
            uint64_t at = l.u64();
            TRY_ASSIGN(std::string rec, read_exact(r, at, kEnd64Len));
            Cursor e(rec);
            if (e.u32() != kEnd64Sig) return base::fail(format_error());
            e.u64();  // record size
            e.u16();  // made by
            e.u16();  // needed
            e.u32();  // disk
            e.u32();  // directory disk
            e.u64();  // records on this disk
            d.records = e.u64();
            d.size = e.u64();
            d.offset = e.u64();
          }
        }
      }
    }
    // Compares the size with what remains after the offset, because adding the two 64-bit values
    // could wrap around.
    if (d.offset > total || d.size > total - d.offset) return base::fail(format_error());
    // Each record takes at least 46 bytes, so a directory of 92 bytes can hold two at most. This
    // also bounds the reserve in Archive::open.
    if (d.records > d.size / kDirLen) return base::fail(format_error());
    return d;
  }
  return base::fail(format_error());
}

// A window on shared bytes. Offset and length are clamped to the data, so a window beyond the end
// is empty, and the shared pointer keeps the bytes alive.
class SectionReader final : public ReaderAt {
 public:
  SectionReader(std::shared_ptr<const std::string> data, size_t offset, size_t length)
      : data_(std::move(data)), offset_(std::min(offset, data_->size())) {
    length_ = std::min(length, data_->size() - offset_);
  }
  uint64_t size() const override { return length_; }
  Result<size_t> read_at(uint64_t offset, char* out, size_t n) const override {
    if (offset >= length_) return size_t{0};
    size_t k = std::min<uint64_t>(n, length_ - offset);
    std::memcpy(out, data_->data() + offset_ + offset, k);
    return k;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t offset_;
  size_t length_;
};

// Borrows its bytes: whoever made the view must keep them in place for as long as this reader, or
// an archive opened on it, is in use.
class ViewReader final : public ReaderAt {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  Result<size_t> read_at(uint64_t offset, char* out, size_t n) const override {
    if (offset >= data_.size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, data_.size() - offset);
    std::memcpy(out, data_.data() + offset, k);
    return k;
  }

 private:
  std::string_view data_;
};

// pread on a descriptor of its own; safe from several threads at once.
class FileReader final : public ReaderAt {
 public:
  // Takes over fd and closes it at the end. The size is fixed here, so bytes appended to the file
  // later are not seen.
  FileReader(int fd, std::string path, uint64_t offset, uint64_t size)
      : fd_(fd), path_(std::move(path)), offset_(offset), size_(size) {}
  ~FileReader() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  Result<size_t> read_at(uint64_t offset, char* out, size_t n) const override {
    if (offset >= size_) return size_t{0};
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    size_t got = 0;
    while (got < want) {
      ssize_t k = ::pread(fd_, out + got, want - got, static_cast<off_t>(offset_ + offset + got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::fail(base::errno_text("read", path_, errno));
      if (k == 0) break;  // the file shrank
      got += static_cast<size_t>(k);
    }
    return got;
  }

 private:
  int fd_;
  std::string path_;
  uint64_t offset_, size_;
};

// Delivers one entry from start to end. Bytes come from read_stored or read_deflated, while read
// keeps the running checksum and size and calls finish at the end. The first error from read is
// kept and returned by each later call.
class Reader final : public EntryReader {
 public:
  Reader(std::shared_ptr<const Archive> archive, std::shared_ptr<ReaderAt> r, const Entry& e, uint64_t data_offset)
      : archive_(std::move(archive)), r_(std::move(r)), entry_(e), pos_(data_offset), remaining_(e.compressed_size) {}
  ~Reader() override {
    if (z_open_) inflateEnd(&z_);
  }

  base::Status init() {
    if (entry_.method == 8) {
      std::memset(&z_, 0, sizeof z_);
      // Negative window bits select raw deflate, the form ZIP uses, without zlib's header and
      // trailer.
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return base::fail("zip: could not start the decompressor");
      z_open_ = true;
      in_.resize(kChunk);
    } else if (entry_.method != 0) {
      return base::fail(std::string(kErrAlgorithm));
    }
    return {};
  }

  Result<size_t> read(char* out, size_t n) override {
    if (failed_) return base::fail(*failed_);
    if (done_ || n == 0) return size_t{0};
    auto got = entry_.method == 0 ? read_stored(out, n) : read_deflated(out, n);
    if (!got) {
      failed_ = got.error();
      return got;
    }
    // Both sources give 0 only at their end, so this is the moment for the final checks. The
    // caller sees 0 only if they pass.
    if (*got == 0) {
      auto st = finish();
      if (!st) {
        failed_ = st.error();
        return base::fail(st.error());
      }
      return size_t{0};
    }
    crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(*got)));
    produced_ += *got;
    // Stops as soon as the output exceeds the declared size, so an entry cannot expand without
    // limit.
    if (produced_ > entry_.uncompressed_size) {
      failed_ = format_error();
      return base::fail(*failed_);
    }
    return got;
  }

  Result<uint64_t> skip(uint64_t n) override {
    if (failed_) return base::fail(*failed_);
    if (entry_.method == 0) {
      uint64_t left = entry_.uncompressed_size > produced_ ? entry_.uncompressed_size - produced_ : 0;
      // Stored bytes are passed over without reading them, limited by both sizes: with 90 of 100
      // bytes delivered, skip(50) moves 10 and returns 10.
      uint64_t k = std::min({n, remaining_, left});
      pos_ += k;
      remaining_ -= k;
      produced_ += k;
      // Unread bytes are missing from the checksum, so finish must not compare it any more.
      // Skipping 0 bytes leaves the check on.
      crc_seen_all_ = crc_seen_all_ && k == 0;
      return k;
    }
    // Deflated data has no way to jump ahead, so it is inflated into a scratch buffer and dropped.
    // It still passes through read, which keeps the checksum complete.
    std::string scratch(static_cast<size_t>(std::min<uint64_t>(n, kChunk)), '\0');
    uint64_t done = 0;
    while (done < n) {
      TRY_ASSIGN(size_t got, read(scratch.data(), static_cast<size_t>(std::min<uint64_t>(n - done, scratch.size()))));
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  Result<size_t> read_stored(char* out, size_t n) {
    if (remaining_ == 0) return size_t{0};
    size_t k = std::min<uint64_t>(n, remaining_);
    TRY_ASSIGN(size_t got, r_->read_at(pos_, out, k));
    if (got == 0) return base::fail(std::string(kErrUnexpectedEOF));
    pos_ += got;
    remaining_ -= got;
    return got;
  }

  Result<size_t> read_deflated(char* out, size_t n) {
    // zlib counts in uInt; keep each call within it.
    n = std::min<size_t>(n, 1u << 30);
    while (!z_end_) {
      // Input is refilled only when zlib has used up the last chunk, because next_in points into
      // in_ and a refill overwrites it.
      if (z_.avail_in == 0 && remaining_ > 0) {
        // Limited to this entry's compressed bytes, so the data that follows it in the archive is
        // never fed to zlib.
        size_t k = std::min<uint64_t>(in_.size(), remaining_);
        TRY_ASSIGN(size_t got, r_->read_at(pos_, in_.data(), k));
        if (got == 0) return base::fail(std::string(kErrUnexpectedEOF));
        pos_ += got;
        remaining_ -= got;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(got);
      }
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(n);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t made = n - z_.avail_out;
      if (rc == Z_STREAM_END) z_end_ = true;
      else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        return base::fail(fmt_corrupt());
      else if (rc == Z_BUF_ERROR && made == 0 && z_.avail_in == 0 && remaining_ == 0)
        return base::fail(std::string(kErrUnexpectedEOF));
      // inflate may consume input without producing output yet. Returning 0 then would look like
      // the end to read, so the loop continues; output made together with the stream's end is
      // delivered first.
      if (made > 0) return made;
    }
    return size_t{0};
  }

  std::string fmt_corrupt() const {
    return "flate: corrupt input before offset " + std::to_string(z_.total_in);
  }

  base::Status finish() {
    if (produced_ != entry_.uncompressed_size) return base::fail(std::string(kErrUnexpectedEOF));
    // A checksum of 0 counts as unknown unless the data-descriptor flag is set, and the content is
    // then accepted on its size alone.
    bool crc_known = entry_.crc32 != 0 || (entry_.flags & kFlagDataDescriptor) != 0;
    if (crc_known && crc_seen_all_ && crc_ != entry_.crc32) return base::fail(std::string(kErrChecksum));
    done_ = true;
    return {};
  }

  std::shared_ptr<const Archive> archive_;  // keeps the reader's owner alive
  std::shared_ptr<ReaderAt> r_;
  Entry entry_;
  // Offset of the next compressed byte in the source; it advances in step with the fall of
  // remaining_.
  uint64_t pos_;
  uint64_t remaining_;
  z_stream z_{};
  bool z_open_ = false;
  bool z_end_ = false;
  std::string in_;
  uint32_t crc_ = 0;
  bool crc_seen_all_ = true;  // false once stored bytes were skipped unread
  uint64_t produced_ = 0;
  bool done_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace

std::shared_ptr<ReaderAt> bytes_reader(std::shared_ptr<const std::string> data, size_t offset, size_t length) {
  return std::make_shared<SectionReader>(std::move(data), offset, length);
}

std::shared_ptr<ReaderAt> view_reader(std::string_view data) { return std::make_shared<ViewReader>(data); }

Result<std::shared_ptr<ReaderAt>> file_reader(const std::string& path, uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errno_text("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::fail(base::errno_text("stat", path, err));
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // An offset past the end gives an empty reader, not an error, and keeps the subtraction below
  // from wrapping.
  offset = std::min(offset, size);
  return std::shared_ptr<ReaderAt>(std::make_shared<FileReader>(fd, path, offset, size - offset));
}

// Unpacks the DOS bit fields and treats them as UTC: date 0x5821 is 1 January 2024, and time
// 0x0001 adds 2 seconds, giving 1704067202.
int64_t dos_time_to_unix(uint16_t date, uint16_t time) {
  using namespace std::chrono;
  int64_t y = 1980 + (date >> 9);
  int64_t m0 = ((date >> 5) & 0xf) - 1;  // may be -1 or 12..14
  int64_t d = date & 0x1f;
  // Out-of-range months carry into the year: month 0 becomes December of the year before, month 15
  // March of the next.
  y += m0 >= 0 ? m0 / 12 : -1;
  m0 = ((m0 % 12) + 12) % 12;
  sys_days first = year_month_day{year{static_cast<int>(y)}, month{static_cast<unsigned>(m0 + 1)}, day{1}};
  // The day is added as a distance from the first, so impossible days roll over too. Date 0 thus
  // becomes 30 November 1979.
  int64_t days = first.time_since_epoch().count() + (d - 1);
  int64_t secs = (time >> 11) * 3600 + ((time >> 5) & 0x3f) * 60 + (time & 0x1f) * 2;
  return days * 86400 + secs;
}

Result<std::shared_ptr<Archive>> Archive::open(std::shared_ptr<ReaderAt> reader) {
  TRY_ASSIGN(DirectoryEnd end, find_directory_end(*reader));
  TRY_ASSIGN(std::string dir, read_exact(*reader, end.offset, end.size));
  std::shared_ptr<Archive> a(new Archive(std::move(reader)));
  a->entries_.reserve(end.records);
  Cursor c(dir);
  for (uint64_t i = 0; i < end.records; ++i) {
    if (c.left() < kDirLen || c.u32() != kDirSig) return base::fail(format_error());
    Entry e;
    c.u16();  // made by
    c.u16();  // needed
    e.flags = c.u16();
    e.method = c.u16();
    e.dos_time = c.u16();
    e.dos_date = c.u16();
    e.crc32 = c.u32();
    uint32_t csize = c.u32();
    uint32_t usize = c.u32();
    uint16_t name_len = c.u16();
    uint16_t extra_len = c.u16();
    uint16_t comment_len = c.u16();
    c.u16();  // disk
    c.u16();  // internal attributes
    c.u32();  // external attributes
    uint32_t offset = c.u32();
    e.name = std::string(c.take(name_len));
    e.extra = std::string(c.take(extra_len));
    c.take(comment_len);
    // One check covers name, extra field and comment, since the cursor remembers any shortfall.
    if (c.short_read()) return base::fail(format_error());
    e.compressed_size = csize;
    e.uncompressed_size = usize;
    e.header_offset = offset;

    // All bits set in a 32-bit field refers to the zip64 extra field. That field holds only the
    // values needed, in the order uncompressed size, compressed size, offset; if just the offset
    // is needed, its first 8 bytes are the offset.
    bool need_u = usize == 0xffffffff, need_c = csize == 0xffffffff, need_o = offset == 0xffffffff;
    Cursor x(e.extra);
    while (x.left() >= 4 && (need_u || need_c || need_o)) {
      uint16_t tag = x.u16();
      uint16_t size = x.u16();
      if (x.left() < size) break;
      Cursor f(x.take(size));
      if (tag != kZip64Extra) continue;
      if (need_u) {
        need_u = false;
        if (f.left() < 8) return base::fail(format_error());
        e.uncompressed_size = f.u64();
      }
      if (need_c) {
        need_c = false;
        if (f.left() < 8) return base::fail(format_error());
        e.compressed_size = f.u64();
      }
      if (need_o) {
        need_o = false;
        if (f.left() < 8) return base::fail(format_error());
        e.header_offset = f.u64();
      }
    }
    // An uncompressed size of 0xffffffff without a zip64 value is taken literally; the other two
    // must have been resolved.
    if (need_c || need_o) return base::fail(format_error());

    e.dos_modified = dos_time_to_unix(e.dos_date, e.dos_time);
    int64_t t = 0;
    e.modified = extra_field_time(e.extra, &t) ? t : e.dos_modified;
    a->entries_.push_back(std::move(e));
  }
  return a;
}

// The local header has its own name and extra lengths, which may differ from the directory's, so
// the data's start is computed from these. A header at 1000 with a 5-byte name and no extra field
// puts the data at 1035.
Result<std::unique_ptr<EntryReader>> Archive::open_entry(const Entry& entry) const {
  TRY_ASSIGN(std::string local, read_exact(*reader_, entry.header_offset, kLocalLen));
  Cursor c(local);
  if (c.u32() != kLocalSig) return base::fail(format_error());
  // Skips from byte 4 to byte 26, where the two lengths stand.
  c.take(22);
  uint64_t name_len = c.u16();
  uint64_t extra_len = c.u16();
  auto r = std::make_unique<Reader>(shared_from_this(), reader_, entry,
                                    entry.header_offset + kLocalLen + name_len + extra_len);
  // An unsupported compression method is reported here, before anything is read.
  TRY(r->init());
  return std::unique_ptr<EntryReader>(std::move(r));
}

Result<std::string> read_entry(const Archive& archive, const Entry& entry) {
  TRY_ASSIGN(auto r, archive.open_entry(entry));
  std::string out;
  // The declared size is only a hint, so at most 64 MiB is reserved ahead; larger content still
  // grows the string as it arrives.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(entry.uncompressed_size, 64u << 20)));
  char buf[kChunk];
  for (;;) {
    TRY_ASSIGN(size_t got, r->read(buf, sizeof buf));
    // Only a read that returns 0 has passed the size and checksum tests, so the text is not
    // returned before that.
    if (got == 0) return out;
    out.append(buf, got);
  }
}

}  // namespace zipfs
