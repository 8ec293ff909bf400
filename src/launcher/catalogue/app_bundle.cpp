/*
 * Checks application bundles and reads their name, version, build time and files. Each reading
 * comes in two forms, one over bytes in memory and one over a file, and both share the same
 * parsing, so they give the same answers. The metadata functions and checkAndOpenZIPFS() verify
 * the signature before they use the contents; parseApplicationHeader() and the build-time
 * functions do not, so their callers must have checked the bundle first. Metadata failures are
 * returned as errors, whereas an unknown build time is just 0.
 */
#include "launcher/catalogue/app_bundle.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "base/log.h"
#include "launcher/catalogue/certificates.h"

namespace launcher::catalogue {
namespace {

using base::Result;

// Latin-1 lets the patterns run over arbitrary bytes, which need not be valid UTF-8.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Compiled on first use and then shared; the static's initialisation is thread-safe.
const RE2& header_re() {
  static const RE2 re(std::string(appHeaderPattern), latin1());
  return re;
}

const RE2& changelog_re() {
  static const RE2 re(std::string(changelogDatePattern), latin1());
  return re;
}

// Decimal digits; a value out of range gives the largest one, as the usual
// conversion does.
int64_t digits_value(std::string_view s) {
  // Stays 0 for empty text; "99999999999999999999" gives 9223372036854775807.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return v;
}

int64_t civil_days(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  sys_days first = year_month_day{year{static_cast<int>(y)}, month{m}, day{1}};
  return first.time_since_epoch().count() + static_cast<int64_t>(d) - 1;
}

int utc_year(int64_t unix_seconds) {
  using namespace std::chrono;
  // floor, not truncation, puts a time before 1970 on its own day: -1 falls in 1969.
  auto day = floor<days>(sys_seconds{seconds{unix_seconds}});
  return static_cast<int>(year_month_day{day}.year());
}

using base::code_error;

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of file or an error, and ferror tells them apart. errno is saved
    // before fclose can change it.
    if (n < sizeof buf) {
      bool failed = std::ferror(f) != 0;
      int err = errno;
      std::fclose(f);
      if (failed) return base::fail("read " + path + ": " + std::strerror(err));
      return out;
    }
  }
}

base::Status checkApplicationSignature(std::string_view bundle) {
  // Exactly 512 bytes is refused too, since no archive byte would follow the signature.
  if (bundle.size() <= kBundleArchiveOffset) return base::fail(code_error(kNotAnApplication));
  TRY_ASSIGN(Certificate root, masterCertificate());
  return verifyPKCS1v15(root, bundle.substr(kBundleArchiveOffset),
                        bundle.substr(kBundleHeaderSize, kBundleArchiveOffset - kBundleHeaderSize));
}

// The name takes as much as it can: "App_1_2_3_4" is "App_1" version 2.3.4 without a tag, and
// "App_1_2_3_beta" is "App" version 1.2.3 with tag "beta". Without a space the whole header is the
// word. The signature field stays empty when fewer than 512 bytes are given.
Result<appMeta> parseApplicationHeader(std::string_view bundle) {
  std::string_view header = bundle.substr(0, std::min(bundle.size(), kBundleHeaderSize));
  std::string_view word = header.substr(0, header.find(' '));
  std::string name, major, minor, patch, tag;
  if (!RE2::FullMatch(word, header_re(), &name, &major, &minor, &patch, &tag))
    return base::fail(code_error(kBadAppMeta));
  appMeta meta;
  meta.Name = std::move(name);
  meta.Version = {digits_value(major), digits_value(minor), digits_value(patch), std::move(tag)};
  if (bundle.size() >= kBundleArchiveOffset)
    meta.signature = std::string(bundle.substr(kBundleHeaderSize, kBundleArchiveOffset - kBundleHeaderSize));
  return meta;
}

Result<appMeta> ExtractApplicationMetadata(std::string_view bundle) {
  TRY(checkApplicationSignature(bundle));
  return parseApplicationHeader(bundle);
}

// Only the first 512 bytes are held in memory; the archive passes through the verifier in pieces,
// which suits bundles of up to kMaxBundleBytes.
Result<appMeta> ExtractApplicationMetadataFromFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return base::fail("open " + path + ": " + std::strerror(errno));
  auto read = [&](char* out, size_t n) -> Result<size_t> {
    size_t got = std::fread(out, 1, n, f.get());
    if (got < n && std::ferror(f.get())) return base::fail("read " + path + ": " + std::strerror(errno));
    return got;
  };
  struct stat info{};
  if (::fstat(::fileno(f.get()), &info) != 0) return base::fail("stat " + path + ": " + std::strerror(errno));
  if (static_cast<uint64_t>(info.st_size) <= kBundleArchiveOffset) return base::fail(code_error(kNotAnApplication));
  std::string head(kBundleArchiveOffset, '\0');
  TRY_ASSIGN(size_t got, read(head.data(), head.size()));
  if (got < head.size()) return base::fail(code_error(kNotAnApplication));  // cut short meanwhile
  TRY_ASSIGN(Certificate root, masterCertificate());
  // Reading head left the file position at 512, where the signed bytes start. A read or seek
  // placed between the two would make the check fail.
  TRY(verifyPKCS1v15(root, read, std::string_view(head).substr(kBundleHeaderSize, kBundleArchiveOffset - kBundleHeaderSize)));
  return parseApplicationHeader(head);
}

int64_t changelogTopEntryTime(const zipfs::Archive& archive, const zipfs::Entry& entry) {
  auto reader = archive.open_entry(entry);
  if (!reader) return 0;
  std::string text(4096, '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full or the entry ends.
  while (got < text.size()) {
    auto n = (*reader)->read(text.data() + got, text.size() - got);
    if (!n || *n == 0) break;  // bytes read before a failure still count
    got += *n;
  }
  text.resize(got);
  if (text.empty()) return 0;
  std::string y, m, d;
  if (!RE2::PartialMatch(text, changelog_re(), &y, &m, &d)) return 0;
  int64_t year = digits_value(y), month = digits_value(m), day = digits_value(d);
  // Rejects dates the pattern allows but the calendar does not, such as month 13, before
  // civil_days() sees them. "### 1.2.0 (2023.4.5)" gives day 19452, thus 1680652800.
  if (!(year > 2000 && month >= 1 && month <= 12 && day >= 1 && day <= 31)) return 0;
  return civil_days(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400;
}

namespace {

int64_t buildTimeOf(std::shared_ptr<zipfs::ReaderAt> archive_bytes) {
  auto archive = zipfs::Archive::open(std::move(archive_bytes));
  if (!archive) {
    base::log::printf("Could not read application bundle to determine its build time: {}", archive.error().text());
    return 0;
  }
  // Only remembered during the scan, because a usable index.html may still follow and takes
  // precedence. The pointer refers to an entry of the archive, which stays open until the return.
  const zipfs::Entry* changelog = nullptr;
  for (const auto& e : (*archive)->entries()) {
    // Entry names are full paths, so an index.html in a folder does not match. Archives with no
    // real file times often carry 1980, which this test passes over.
    if (e.name == "index.html" && utc_year(e.modified) > 2000) return e.modified;
    if (e.name == "CHANGELOG.md") changelog = &e;
  }
  return changelog ? changelogTopEntryTime(**archive, *changelog) : 0;
}

}  // namespace

int64_t ExtractBuildTime(std::string_view bundle) {
  // The reader only views the caller's bytes, which is enough because the archive is closed before
  // this returns.
  if (bundle.size() <= kBundleArchiveOffset) return 0;
  return buildTimeOf(zipfs::view_reader(bundle.substr(kBundleArchiveOffset)));
}

int64_t ExtractBuildTimeFromFile(const std::string& path) {
  auto bytes = zipfs::file_reader(path, kBundleArchiveOffset);
  if (!bytes) {
    base::log::printf("Could not read application bundle to determine its build time: {}", bytes.error().text());
    return 0;
  }
  // No bytes after the header and signature: the time is unknown, and nothing is logged.
  if ((*bytes)->size() == 0) return 0;
  return buildTimeOf(std::move(*bytes));
}

// The bytes that were verified are the ones opened, so a later change to the file on disk cannot
// reach the returned file system. They move into shared ownership because the reader outlives this
// call.
Result<std::shared_ptr<zipfs::zipFS>> checkAndOpenZIPFS(const std::string& path) {
  TRY_ASSIGN(std::string bytes, readWholeFile(path));
  TRY(checkApplicationSignature(bytes));
  auto data = std::make_shared<const std::string>(std::move(bytes));
  return zipfs::OpenZipFSReader("Morvane.zip", zipfs::bytes_reader(data, kBundleArchiveOffset));
}

}  // namespace launcher::catalogue
