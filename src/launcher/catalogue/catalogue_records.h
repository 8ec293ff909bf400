// The records of the launcher's catalogue as the launcher database returns
// them: installed deployments (regular and enclave) and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "launcher/catalogue/certificates.h"
#include "launcher/catalogue/version.h"
#include "types/launch_config.h"

namespace launcher::catalogue {

inline constexpr std::string_view kApplicationNotFound = "application-not-found";
inline constexpr std::string_view kBadApplicationFile = "bad-application-file";
inline constexpr std::string_view kApplicationFailedAuthentication = "application-failed-authentication";
inline constexpr std::string_view kDeploymentNotFound = "deployment-not-found";
inline constexpr std::string_view kDeploymentFailedAuthentication = "deployment-failed-authentication";

// A regular deployment.
struct DeploymentInfo {
  std::string Application;
  std::string AppVersion;  // preferred version; left out when empty
  std::string Name;
  std::string LogoURL;
  std::string BackendURL;
  std::string UpdateRepo;
  std::optional<std::vector<std::string>> Releases;  // null when the configuration had none
  int64_t LastLaunched = 0;
};
ZR_JSON_FIELDS(DeploymentInfo, ZR_FIELD(Application, "application"),
               ZR_FIELD(AppVersion, "appVersion", base::json::kOmitEmpty), ZR_FIELD(Name, "name"),
               ZR_FIELD(LogoURL, "logoURL"), ZR_FIELD(BackendURL, "backendURL"), ZR_FIELD(UpdateRepo, "updateRepo"),
               ZR_FIELD(Releases, "releases"), ZR_FIELD(LastLaunched, "lastLaunched"))

// An enclave deployment; also the JSON form of its configuration.
struct iEnclaveDeployment {
  std::string Name;
  std::string LogoURL;
  std::optional<std::vector<std::string>> Servers;
};
ZR_JSON_FIELDS(iEnclaveDeployment, ZR_FIELD(Name, "name"), ZR_FIELD(LogoURL, "logoURL"),
               ZR_FIELD(Servers, "enclaves"))

// One entry of the deployment list.
struct DeploymentRecord {
  std::variant<DeploymentInfo, iEnclaveDeployment> value;
};
base::json::Value json_encode(const DeploymentRecord& r);
base::Status json_decode(const base::json::Value& j, DeploymentRecord& out);

// One application version as the /zorurud/apps handlers exchange it.
struct AppVersionInfo {
  std::string Name;
  IVersion Version;
  int64_t Built = 0;
  int64_t Installed = 0;
};
ZR_JSON_FIELDS(AppVersionInfo, ZR_FIELD(Name, "name"), ZR_FIELD(Version, "version"),
               ZR_FIELD(Built, "built", base::json::kOmitEmpty),
               ZR_FIELD(Installed, "installed", base::json::kOmitEmpty))

// Body of PUT /zorurud/deployments: the version text is stored unchanged.
struct iUpdatePreferredAppVersionRequest {
  std::string Deployment;
  std::string AppVersion;
};
ZR_JSON_FIELDS(iUpdatePreferredAppVersionRequest, ZR_FIELD(Deployment, "deployment"),
               ZR_FIELD(AppVersion, "appVersion"))

// Whether a configuration names enclave servers: it has a member
// "enclaves" whose value is not null. Fails when the text is not a JSON
// object.
base::Result<bool> isEnclaveConfiguration(std::string_view configuration);

}  // namespace launcher::catalogue
