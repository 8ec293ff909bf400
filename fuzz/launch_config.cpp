// A launch's configuration: the deployment's launch settings as stored, the
// backend's reply to /info/deployment decoded as the launch decodes it, the
// merge of the two, the Content-Security-Policy it writes and /config.js.
//
// Input: the configuration text, a NUL byte, the backend's reply body.
#include <string>

#include "base/json.h"
#include "base/json_record.h"
#include "fuzz_input.h"
#include "launcher/catalogue/launch_config_merge.h"
#include "types/launch_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  auto parts = fuzz::split(fuzz::text_of(data, size), std::string_view("\0", 1), 2);
  auto config = types::ParseLaunchConfig(parts[0]);
  if (!config) return 0;
  types::LaunchConfig c = *config;
  if (parts.size() > 1) {
    types::BackendLaunchConfig backend;
    auto value = base::json::parse(parts[1]);
    if (value && base::json::decode(*value, backend)) c = launcher::catalogue::DepConfigMerger(*config, backend);
  }
  (void)launcher::catalogue::ContentSecurityPolicy(c, "http://127.0.0.1:8081");
  (void)launcher::catalogue::configJavascript(c);
  (void)base::json::encode_text(c);
  return 0;
}
