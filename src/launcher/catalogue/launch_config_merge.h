// The backend's launch settings merged over a deployment's configuration,
// the Content-Security-Policy of a running application and its /config.js.
//
// The merge, the policy and the script work on their arguments only; the
// default directives are a constant table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "types/launch_config.h"

namespace launcher::catalogue {

// The directive that lists where the application may connect; the
// backend's addresses and every external server are added to it.
inline constexpr std::string_view kConnectDirective = "connect-src";

using CSPDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;
// The built-in directives, in their fixed order.
const CSPDirectives& defaultCSPDirectives();

// D merged with B: a key named in B.Prioritize, or one D leaves empty (or
// 0), takes B's value; "externalView" only when prioritized; the header
// maps are replaced when prioritized and otherwise joined name by name
// without duplicates; then every external server is appended to the
// connect-src list of XSSHeaders.
types::LaunchConfig DepConfigMerger(const types::LaunchConfig& d, const types::BackendLaunchConfig& b);

// The header value for a configuration served from origin (the launcher's
// base address): the defaults, the backend base and its WebSocket form in
// connect-src, XSSHeaders' extra sources, origin in child-src, frame-src
// equal to child-src, and the base in img-src.
std::string ContentSecurityPolicy(const types::LaunchConfig& c, std::string_view origin);

// "var settings = " + Raw with "appName", "baseUrl", "regToken", "wails"
// and "zorurudVersion" set, as JSON with sorted keys, + ";".
base::Result<std::string> configJavascript(const types::LaunchConfig& c);

// GET /config.js: the script with "application/javascript; charset=utf-8".
void SendAsJavascriptVariable(const types::LaunchConfig& c, base::http::ResponseWriter& w,
                              base::http::Request& r);

struct mergedConfiguration {
  types::LaunchConfig config;                        // to launch with
  std::optional<types::BackendLaunchConfig> backend;  // when one was obtained
  std::optional<base::Error> error;                  // only when no reply came at all
};

// Asks BaseURL + "/info/deployment?token=..." for the backend's settings
// and merges them. Redirects are followed until the tenth, which fails as
// no reply; any final reply other than a readable 200 with JSON (at most
// 1 MiB) leaves the configuration as it is, without an error.
mergedConfiguration mergeBackendConfiguration(base::http::Client& client, const types::LaunchConfig& d);

}  // namespace launcher::catalogue
