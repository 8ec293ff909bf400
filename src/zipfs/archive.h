// A read-only ZIP archive over a random-access reader: the central
// directory with each entry's raw DOS time and extra-field time, and
// readers that decompress an entry (stored or deflated) and check its CRC.
//
// Threading: an Archive is immutable after open and may be shared by any
// number of threads; each EntryReader belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zipfs {

// Random access to the bytes of an archive. read_at may return fewer bytes
// than asked only at the end of the data.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual uint64_t size() const = 0;
  virtual base::Result<size_t> read_at(uint64_t offset, char* out, size_t n) const = 0;
};

// A reader over a window [offset, offset+length) of a shared string.
std::shared_ptr<ReaderAt> bytes_reader(std::shared_ptr<const std::string> data, size_t offset = 0,
                                       size_t length = std::string::npos);
// A reader over bytes the caller keeps alive for as long as the reader and
// every archive opened over it.
std::shared_ptr<ReaderAt> view_reader(std::string_view data);
// A reader over a file from offset to its end as it stood when opened
// ("open PATH: reason" when it cannot be opened).
base::Result<std::shared_ptr<ReaderAt>> file_reader(const std::string& path, uint64_t offset = 0);

inline constexpr std::string_view kErrFormat = "zip: not a valid zip file";
inline constexpr std::string_view kErrAlgorithm = "zip: unsupported compression algorithm";
inline constexpr std::string_view kErrChecksum = "zip: checksum error";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";

struct Entry {
  std::string name;  // as stored: '/'-separated, no leading '/'
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t header_offset = 0;  // of the local file header
  std::string extra;           // central-directory extra fields, raw
  // UNIX seconds of the DOS date and time read as UTC.
  int64_t dos_modified = 0;
  // UNIX seconds from an NTFS, UNIX or extended-timestamp extra field when
  // one is present, else dos_modified.
  int64_t modified = 0;
};

// The DOS date and time fields read as UTC, out-of-range parts carried over
// (month 0 is December of the year before).
int64_t dos_time_to_unix(uint16_t date, uint16_t time);

class EntryReader;

class Archive : public std::enable_shared_from_this<Archive> {
 public:
  // Reads the end record and the central directory. Entries keep the
  // directory's order.
  static base::Result<std::shared_ptr<Archive>> open(std::shared_ptr<ReaderAt> reader);

  const std::vector<Entry>& entries() const { return entries_; }
  // A reader of the entry's uncompressed bytes. Reading past the end fails
  // with kErrChecksum when the CRC differs and kErrUnexpectedEOF when the
  // data ends early.
  base::Result<std::unique_ptr<EntryReader>> open_entry(const Entry& entry) const;

 private:
  explicit Archive(std::shared_ptr<ReaderAt> reader) : reader_(std::move(reader)) {}
  std::shared_ptr<ReaderAt> reader_;
  std::vector<Entry> entries_;
};

class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to n bytes; 0 at the end (after the checks passed).
  virtual base::Result<size_t> read(char* out, size_t n) = 0;
  // Moves on by up to n bytes (fewer only at the end); returns how many. A
  // stored entry moves straight there, and its checksum is then no longer
  // checked (its bytes were not all seen); a deflated one decompresses them.
  virtual base::Result<uint64_t> skip(uint64_t n) = 0;
};

// Reads the whole entry, checks included.
base::Result<std::string> read_entry(const Archive& archive, const Entry& entry);

}  // namespace zipfs
