// The application bundle (.szip): a 256-byte text header whose first word
// is NAME_MAJ_MIN_PAT[_TAG], a 256-byte RSASSA-PKCS1-v1_5 SHA-256 signature
// by the root key over every byte from offset 512, then a ZIP archive of
// the application's files.
//
// All functions work on their arguments and the built-in root only; they
// may run on any thread at the same time. Error texts are the codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/catalogue/version.h"
#include "zipfs/archive.h"
#include "zipfs/zipfs.h"

namespace launcher::catalogue {

inline constexpr std::string_view appHeaderPattern = R"(^(\w+)_(\d+)_(\d+)_(\d+)(?:_(\w+))?$)";
inline constexpr std::string_view changelogDatePattern = R"((?m)^###\s+\S+\s+\((\d{4})\.(\d{1,2})\.(\d{1,2})\))";

inline constexpr size_t kBundleHeaderSize = 256;
inline constexpr size_t kBundleArchiveOffset = 512;

inline constexpr std::string_view kNotAnApplication = "not-an-application";
inline constexpr std::string_view kBadAppMeta = "bad-app-meta";

struct appMeta {
  std::string Name;
  IVersion Version;
  std::string signature;  // bytes 256 to 511
};

// The most bytes of a bundle the import takes. It arrives in pieces and
// goes to a file, but launching reads the bundle whole.
inline constexpr uint64_t kMaxBundleBytes = uint64_t{2} << 30;

// "not-an-application" for 512 bytes or less, else the RSA check's error.
base::Status checkApplicationSignature(std::string_view bundle);

// Name and version from the header, after the signature check;
// "bad-app-meta" when the first word does not match appHeaderPattern.
base::Result<appMeta> ExtractApplicationMetadata(std::string_view bundle);
// The same for a bundle file, read in pieces; "open PATH: REASON" (or stat,
// read) when it cannot be read.
base::Result<appMeta> ExtractApplicationMetadataFromFile(const std::string& path);

// The first word of the header parsed, without any signature check.
base::Result<appMeta> parseApplicationHeader(std::string_view bundle);

// The build time in UNIX seconds: the root index.html's time when it lies
// after 2000, else the top change-log entry's date, else 0. Never fails.
int64_t ExtractBuildTime(std::string_view bundle);
// The same for a bundle file, read where its archive needs.
int64_t ExtractBuildTimeFromFile(const std::string& path);

// Midnight UTC of the first "### VERSION (YYYY.M.D)" heading within the
// entry's first 4,096 bytes, or 0.
int64_t changelogTopEntryTime(const zipfs::Archive& archive, const zipfs::Entry& entry);

// The whole file; "open PATH: REASON" or "read PATH: REASON" otherwise.
base::Result<std::string> readWholeFile(const std::string& path);

// Reads the cached bundle whole, checks its signature and opens its archive
// as "Morvane.zip".
base::Result<std::shared_ptr<zipfs::zipFS>> checkAndOpenZIPFS(const std::string& path);

}  // namespace launcher::catalogue
