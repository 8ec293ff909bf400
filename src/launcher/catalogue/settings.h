// The launcher settings record, stored as one JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace launcher::catalogue {

struct Settings {
  int64_t ApplicationPort = 0;
  base::json::Value PreferredBrowser;  // null when not set
  bool SortDeps = false;
  std::vector<std::string> DeploymentOrder;
};
ZR_JSON_FIELDS(Settings, ZR_FIELD(ApplicationPort, "applicationPort"), ZR_FIELD(PreferredBrowser, "preferredBrowser"),
               ZR_FIELD(SortDeps, "sortDeps"), ZR_FIELD(DeploymentOrder, "deploymentOrder", base::json::kOmitEmpty))

// The stored text: compact, declared order, HTML characters escaped.
std::string encodeSettings(const Settings& s);

}  // namespace launcher::catalogue
