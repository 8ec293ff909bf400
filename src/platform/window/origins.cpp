#include "platform/window/origins.h"

#include <algorithm>

#include "base/http.h"
#include "base/text.h"

namespace platform::window {

std::string LoopbackOrigin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string OriginOf(std::string_view url) {
  auto u = base::http::parse_url(url);
  if (!u || u->opaque || u->scheme.empty() || u->host.empty()) return "";
  std::string scheme = base::to_lower(u->scheme);
  std::string host = base::to_lower(u->host);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->port;
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return port.empty() ? scheme + "://" + host : scheme + "://" + host + ":" + port;
}

bool IsTrustedOrigin(std::string_view url, const std::vector<std::string>& extra) {
  std::string origin = OriginOf(url);
  if (origin.empty()) return false;
  if (origin == kSchemeOrigin) return true;
  return std::find(extra.begin(), extra.end(), origin) != extra.end();
}

}  // namespace platform::window
