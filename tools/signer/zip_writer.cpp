/*
 * Turns a list of items into the bytes of a ZIP archive held wholly in memory, and converts UNIX
 * times to the packed DOS fields such entries carry. Entries are first registered with libzip,
 * which compresses and writes them only on close; the finished buffer is then read back into a
 * string. Each failure gives an error and no partial archive.
 */
#include "signer/zip_writer.h"

#include <zip.h>

#include <chrono>

namespace signer {
namespace {

std::string zip_error_text(zip_t* za) { return zip_strerror(za); }

}  // namespace

std::pair<uint16_t, uint16_t> dosDateTime(int64_t unix_seconds) {
  using namespace std::chrono;
  auto tp = sys_seconds{seconds{unix_seconds}};
  // Rounding down to the day keeps the time of day non-negative.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  // Year 0, month 1, day 1 packs to 33, because months and days count from 1.
  if (y < 1980) return {static_cast<uint16_t>((0 << 9) | (1 << 5) | 1), 0};
  hh_mm_ss hms{tp - day};
  uint16_t date = static_cast<uint16_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                        static_cast<unsigned>(ymd.day()));
  // Hours start at bit 11, minutes at bit 5, and seconds are halved to fit five bits: 13:45:30
  // gives 26624 + 1440 + 15 = 28079.
  uint16_t time = static_cast<uint16_t>((hms.hours().count() << 11) | (hms.minutes().count() << 5) |
                                        (hms.seconds().count() / 2));
  return {date, time};
}

base::Result<std::string> zipFiles(const std::vector<ZipItem>& items) {
  // libzip writes nothing for an archive without entries: the end record alone.
  if (items.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) return base::fail(std::string("zip: ") + zip_error_strerror(&err));
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(out);
    return base::fail(std::string("zip: ") + zip_error_strerror(&err));
  }
  // Closing or discarding the archive drops one reference to the buffer; this extra one keeps it
  // alive for reading, so every later exit must free it.
  zip_source_keep(out);
  auto fail = [&](std::string text) {
    zip_discard(za);
    zip_source_free(out);
    return base::fail("zip: " + text);
  };
  for (const auto& item : items) {
    zip_int64_t idx;
    if (!item.name.empty() && item.name.back() == '/') {
      // libzip adds the slash itself, so "lib/" is passed as "lib". The item's data and deflate
      // setting are not used for folders.
      idx = zip_dir_add(za, item.name.substr(0, item.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The bytes are not copied, so items must stay unchanged until zip_close has run.
      zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
      if (!src) return fail(zip_error_text(za));
      idx = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) {
        // The archive owns the source only once the add succeeds; until then it must be freed
        // here.
        zip_source_free(src);
        return fail(zip_error_text(za));
      }
      if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                   0) != 0)
        return fail(zip_error_text(za));
    }
    if (idx < 0) return fail(zip_error_text(za));
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_file_set_dostime(za, i, item.dos_time, item.dos_date, 0) != 0) return fail(zip_error_text(za));
    if (item.unix_mtime) {
      uint32_t t = *item.unix_mtime;
      // Flag byte 1 announces a modification time, which follows low byte first: 0x01020304 is
      // stored as 04 03 02 01.
      zip_uint8_t ut[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                           static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
      if (zip_file_extra_field_set(za, i, 0x5455, ZIP_EXTRA_FIELD_NEW, ut, sizeof ut, ZIP_FL_CENTRAL | ZIP_FL_LOCAL) !=
          0)
        return fail(zip_error_text(za));
    }
    for (const auto& [tag, data] : item.extra) {
      if (zip_file_extra_field_set(za, i, tag, ZIP_EXTRA_FIELD_NEW, reinterpret_cast<const zip_uint8_t*>(data.data()),
                                   static_cast<zip_uint16_t>(data.size()), ZIP_FL_CENTRAL) != 0)
        return fail(zip_error_text(za));
    }
  }
  if (zip_close(za) != 0) {
    // The text is copied before the discard, which destroys the archive holding the error.
    std::string text = zip_error_text(za);
    zip_discard(za);
    zip_source_free(out);
    return base::fail("zip: " + text);
  }
  std::string bytes;
  if (zip_source_open(out) != 0) {
    zip_source_free(out);
    return base::fail("zip: cannot read the written archive");
  }
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_source_read(out, buf, sizeof buf);
    if (n < 0) {
      zip_source_close(out);
      zip_source_free(out);
      return base::fail("zip: cannot read the written archive");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

}  // namespace signer
