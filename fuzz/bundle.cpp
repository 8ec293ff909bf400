// Bundle import and launch: the signature check, the header's name and
// version, the build time, and the archive opened and served as a launch
// serves it.
//
// Input: one mode byte, then the bundle. Mode bit 0 set: the target signs
// bytes 512.. with the build's development root and puts the signature at
// 256..511 first, so mutations reach past the check; clear: the bundle is
// checked as given.
#include <string>

#include "fuzz_input.h"
#include "launcher/catalogue/app_bundle.h"
#include "signer/signing.h"
#include "zip_serving.h"


namespace {

const std::string& root_key() {
  static const std::string key = [] {
    auto k = signer::readFile(ZORURUD_DEV_ROOT_KEY);
    return k ? *k : std::string();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  if (size == 0) return 0;
  const bool sign = data[0] & 1;
  auto bundle = std::make_shared<std::string>(fuzz::text_of(data + 1, size - 1));
  if (sign && bundle->size() > launcher::catalogue::kBundleArchiveOffset && !root_key().empty()) {
    auto sig =
        signer::signPKCS1v15(root_key(), std::string_view(*bundle).substr(launcher::catalogue::kBundleArchiveOffset));
    if (sig && sig->size() == launcher::catalogue::kBundleArchiveOffset - launcher::catalogue::kBundleHeaderSize)
      bundle->replace(launcher::catalogue::kBundleHeaderSize, sig->size(), *sig);
  }

  (void)launcher::catalogue::parseApplicationHeader(*bundle);
  auto meta = launcher::catalogue::ExtractApplicationMetadata(*bundle);
  if (!meta) return 0;
  (void)meta->Version.String();
  (void)launcher::catalogue::ExtractBuildTime(*bundle);

  // What a launch does with the stored file once its signature holds.
  if (!launcher::catalogue::checkApplicationSignature(*bundle)) return 0;
  std::shared_ptr<const std::string> bytes = bundle;
  auto fs =
      zipfs::OpenZipFSReader("Morvane.zip", zipfs::bytes_reader(bytes, launcher::catalogue::kBundleArchiveOffset));
  if (!fs) return 0;
  auto archive = zipfs::Archive::open(zipfs::bytes_reader(bytes, launcher::catalogue::kBundleArchiveOffset));
  if (!archive) return 0;
  fuzz::serve_every_entry(*fs, (*archive)->entries());
  return 0;
}
