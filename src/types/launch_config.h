// A deployment's launch configuration and the backend's launch settings.
//
// LaunchConfig keeps the fixed fields with their JSON keys and, in Raw,
// every key of the configuration object as it was decoded generically
// (numbers as double precision, objects with sorted keys): Raw is what the
// web application receives in /config.js. Absent maps and lists stay
// absent (std::nullopt) so they encode as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace types {

using HeaderLists = std::map<std::string, std::vector<std::string>>;

struct LaunchConfig {
  std::map<std::string, base::json::Value> Raw;  // not a JSON field

  std::string Application;
  std::string Deployment;
  std::string LogoURL;
  std::string Terms;
  std::string StorePrivKey;
  int64_t PurgeKeyTimeout = 0;
  int64_t LockSessTimeout = 0;
  std::string BaseURL;
  std::string RegistrationToken;
  std::optional<HeaderLists> XSSHeaders;
  std::string UpdateRepository;
  std::optional<std::vector<std::string>> AllowedReleases;
  std::string ZorurudVersion;
  std::optional<HeaderLists> ExternalServers;
  std::string StoreMultifactorToken;
  int64_t RefreshPageTimeout = 0;
  int64_t DaysSharingExpires = 0;
  int64_t PasswordLength = 0;
  int64_t RequiredPasswordStrength = 0;
  std::string MailboxURL;
  bool ExternalView = false;
  std::string LoginLogo;
  std::string NavbarLogo;
  bool Wails = false;
};
ZR_JSON_FIELDS(LaunchConfig, ZR_FIELD(Application, "applicationName"), ZR_FIELD(Deployment, "deploymentName"),
               ZR_FIELD(LogoURL, "logoAddress"), ZR_FIELD(Terms, "termsAndConditions"),
               ZR_FIELD(StorePrivKey, "storeEncryptedPrivateKey"), ZR_FIELD(PurgeKeyTimeout, "purgeKeyTimeout"),
               ZR_FIELD(LockSessTimeout, "lockSessionTimeout"), ZR_FIELD(BaseURL, "baseURL"),
               ZR_FIELD(RegistrationToken, "registrationToken"), ZR_FIELD(XSSHeaders, "xssHeaders"),
               ZR_FIELD(UpdateRepository, "updateRepo"), ZR_FIELD(AllowedReleases, "releases"),
               ZR_FIELD(ZorurudVersion, "zorurudVersion", base::json::kOmitEmpty),
               ZR_FIELD(ExternalServers, "externalServers"), ZR_FIELD(StoreMultifactorToken, "storeMultifactorToken"),
               ZR_FIELD(RefreshPageTimeout, "refreshPageWhenLockedTimeout"),
               ZR_FIELD(DaysSharingExpires, "daysSharingExpires"), ZR_FIELD(PasswordLength, "passwordLength"),
               ZR_FIELD(RequiredPasswordStrength, "requiredPasswordStrength"), ZR_FIELD(MailboxURL, "mailboxUrl"),
               ZR_FIELD(ExternalView, "externalView"), ZR_FIELD(LoginLogo, "loginLogo"),
               ZR_FIELD(NavbarLogo, "navbarLogo"), ZR_FIELD(Wails, "wails"))

// The backend's settings for a deployment; Prioritize names, by JSON key,
// the settings where the backend's value wins.
struct BackendLaunchConfig {
  std::map<std::string, base::json::Value> Raw;  // not a JSON field; left empty by decoding

  std::vector<std::string> Prioritize;
  std::optional<HeaderLists> ExternalServers;
  int64_t PurgeKeyTimeout = 0;
  std::string StorePrivKey;
  std::string StoreMultifactorToken;
  int64_t LockSessTimeout = 0;
  int64_t RefreshPageTimeout = 0;
  int64_t DaysSharingExpires = 0;
  int64_t PasswordLength = 0;
  int64_t RequiredPasswordStrength = 0;
  std::string MailboxURL;
  std::string UpdateURL;
  bool ExternalView = false;
  std::string LoginLogo;
  std::string NavbarLogo;
  std::optional<HeaderLists> XSSHeaders;
};
ZR_JSON_FIELDS(BackendLaunchConfig, ZR_FIELD(Prioritize, "prioritize"),
               ZR_FIELD(ExternalServers, "externalServers"), ZR_FIELD(PurgeKeyTimeout, "purgeKeyTimeout"),
               ZR_FIELD(StorePrivKey, "storeEncryptedPrivateKey"),
               ZR_FIELD(StoreMultifactorToken, "storeMultifactorToken"),
               ZR_FIELD(LockSessTimeout, "lockSessionTimeout"),
               ZR_FIELD(RefreshPageTimeout, "refreshPageWhenLockedTimeout"),
               ZR_FIELD(DaysSharingExpires, "daysSharingExpires"), ZR_FIELD(PasswordLength, "passwordLength"),
               ZR_FIELD(RequiredPasswordStrength, "requiredPasswordStrength"), ZR_FIELD(MailboxURL, "mailboxUrl"),
               ZR_FIELD(UpdateURL, "updateURL"), ZR_FIELD(ExternalView, "externalView"),
               ZR_FIELD(LoginLogo, "loginLogo"), ZR_FIELD(NavbarLogo, "navbarLogo"),
               ZR_FIELD(XSSHeaders, "xssHeaders"))

// Decodes a configuration object: Raw gets every key, the fields their
// values. Errors: "invalid JSON object given as launcher config: %v" when
// the text is not one JSON object, "launcher configuration does not have
// proper structure: %v" when a field has the wrong type.
base::Result<LaunchConfig> ParseLaunchConfig(std::string_view text);

// A JSON value as a generic decoder holds it: numbers as doubles, object
// keys sorted at every depth.
base::json::Value genericValue(const base::json::Value& v);

}  // namespace types
