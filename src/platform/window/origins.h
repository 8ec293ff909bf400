// Where the desktop window serves its own page, and which origins it trusts
// with the bound methods.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace platform::window {

// The custom URI scheme whose requests the window answers in-process.
inline constexpr std::string_view kScheme = "zorurud";
inline constexpr std::string_view kSchemeHost = "app";
// The origin the web view gives pages served under the scheme; the page
// sends it as "Origin" on its cross-origin requests (same-origin requests
// to the scheme carry no Origin at all).
inline constexpr std::string_view kSchemeOrigin = "zorurud://app";
// The window's start address.
inline constexpr std::string_view kStartURL = "zorurud://app/";
// The Host value of the requests the window answers in-process.
inline constexpr std::string_view kInProcessHost = "app";

// The Origin values under which this shell serves the launcher's own
// window. The web view cannot take over http:// addresses, so there is no
// loopback-host origin besides the scheme's.
inline constexpr std::array<std::string_view, 1> kWebviewOrigins = {kSchemeOrigin};

// "http://127.0.0.1:<port>": the launcher's own loopback origin.
std::string LoopbackOrigin(int port);

// The origin ("scheme://host[:port]", scheme and host in lower case, a
// default port left out) of an absolute address; "" when it has none
// (about:, data:, file: and unparsable addresses).
std::string OriginOf(std::string_view url);

// True when url's origin is kSchemeOrigin or one of extra.
bool IsTrustedOrigin(std::string_view url, const std::vector<std::string>& extra);

}  // namespace platform::window
