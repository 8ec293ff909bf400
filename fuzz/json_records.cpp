// The lenient JSON reader through the bodies the local API decodes: the
// settings (decoded, then stored in its encoded form and read back), an
// application version to delete, the preferred version of a deployment,
// a launch request's version, and a stored deployment row.
//
// Input: one byte that picks the record, then the body.
#include <string>

#include "base/json.h"
#include "base/json_record.h"
#include "fuzz_input.h"
#include "launcher/catalogue/catalogue_records.h"
#include "launcher/catalogue/settings.h"
#include "launcher/catalogue/version.h"

namespace {

template <class T>
void decode_and_encode(std::string_view body) {
  T record;
  if (!base::json::decode_text(body, record)) return;
  (void)base::json::encode_text(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  if (size == 0) return 0;
  std::string_view body = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      launcher::catalogue::Settings s;
      if (!base::json::decode_text(body, s)) break;
      std::string stored = launcher::catalogue::encodeSettings(s);
      launcher::catalogue::Settings again;
      (void)base::json::decode_text(stored, again);
      break;
    }
    case 1:
      decode_and_encode<launcher::catalogue::AppVersionInfo>(body);
      break;
    case 2:
      decode_and_encode<launcher::catalogue::iUpdatePreferredAppVersionRequest>(body);
      break;
    case 3: {
      // A launch request: its version member decodes as an IVersion.
      auto v = base::json::parse_first(body);
      if (!v) break;
      launcher::catalogue::IVersion version;
      if (const auto* member = base::json::find_ci(*v, "version"))
        if (base::json::decode(*member, version)) (void)version.String();
      break;
    }
    case 4:
      decode_and_encode<launcher::catalogue::InstalledVersion>(body);
      break;
    case 5: {
      auto v = base::json::parse(body);
      if (!v) break;
      launcher::catalogue::DeploymentRecord record;
      if (base::json::decode(*v, record)) (void)base::json::write(launcher::catalogue::json_encode(record));
      (void)base::json::write(base::json::sorted(*v));
      break;
    }
  }
  return 0;
}
