// The ZIP reader as a bundle's server uses it: the central directory, every
// entry it lists read through its checks, and each one served over HTTP.
#include "fuzz_input.h"
#include "zip_serving.h"
#include "zipfs/archive.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  auto archive = zipfs::Archive::open(zipfs::view_reader(fuzz::text_of(data, size)));
  if (!archive) return 0;
  std::shared_ptr<const zipfs::Archive> a = *archive;
  for (const auto& e : a->entries()) {
    if (e.uncompressed_size > zipfs::maxInflateSize) continue;  // streamed, read from its start below
    (void)zipfs::read_entry(*a, e);
  }
  fuzz::serve_every_entry(zipfs::zipFS::New(a, "fuzz.zip"), a->entries());
  return 0;
}
