/*
 * Prepares the configuration an application is launched with and renders it for the browser.
 * mergeBackendConfiguration fetches the backend's settings and passes them to DepConfigMerger;
 * when that fetch fails in some way, the local configuration is returned unchanged, so a launch
 * does not depend on the backend. ContentSecurityPolicy and configJavascript then turn a
 * configuration into a header value and a script. The policy reads XSSHeaders but not
 * ExternalServers, so external servers reach it through the merge, which copies them into the
 * connect-src list.
 */
#include "launcher/catalogue/launch_config_merge.h"

#include <algorithm>

#include "base/log.h"
#include "launcher/catalogue/reachability.h"

// The built-in outside origins a running application may frame.
#ifndef ZORURUD_CSP_CHILD_ORIGINS
#define ZORURUD_CSP_CHILD_ORIGINS \
  "https://accounts.google.com", "https://www.quillonlabs.com", "https://challenges.cloudflare.com", \
      "https://player.vimeo.com"
#endif

namespace launcher::catalogue {
namespace {

using types::BackendLaunchConfig;
using types::HeaderLists;
using types::LaunchConfig;

// Limits how much of a backend reply is held in memory: 1,048,576 bytes.
constexpr size_t kMaxBackendConfig = 1 << 20;

bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// D's list and then B's, each value once.
std::vector<std::string> union_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  // Checking against the output also drops repeats within one list: {x, y, x} and {y, z} give {x,
  // y, z}. Order is that of first appearance.
  for (const auto* list : {&a, &b})
    for (const auto& v : *list)
      if (!contains(out, v)) out.push_back(v);
  return out;
}

// A prioritized source replaces the target even when it is absent, which leaves the target absent
// too. Without priority the target always ends up present, though perhaps as an empty map.
void merge_lists(std::optional<HeaderLists>& dst, const std::optional<HeaderLists>& src, bool prioritized) {
  if (prioritized) {
    dst = src;
    return;
  }
  if (!dst) dst.emplace();
  if (!src) return;
  for (const auto& [name, values] : *src) {
    // A name found only in the source gets an empty list here first, so the union is then just the
    // source's values.
    auto& mine = (*dst)[name];
    mine = union_of(mine, values);
  }
}

// Finds a directive or adds it at the end, which keeps the order of the others. The reference
// points into the vector, so a later call that adds a directive can invalidate it.
std::vector<std::string>& directive(CSPDirectives& dirs, const std::string& name) {
  for (auto& [n, values] : dirs)
    if (n == name) return values;
  dirs.emplace_back(name, std::vector<std::string>{});
  return dirs.back().second;
}

}  // namespace

const CSPDirectives& defaultCSPDirectives() {
  // Built on first use and shared by every caller, so whoever needs changes must work on a copy.
  // It has no frame-src; ContentSecurityPolicy adds that one.
  static const CSPDirectives table = {
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", "blob:"}},
      {"child-src", {"'self'", "blob:", ZORURUD_CSP_CHILD_ORIGINS}},
      {"font-src", {"'self'", "data:"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"object-src", {"'self'", "blob:"}},
      {"media-src", {"'self'", "blob:"}},
      {"worker-src", {"'self'"}},
      {"script-src", {"'self'", "'unsafe-eval'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"manifest-src", {"'self'"}},
  };
  return table;
}

LaunchConfig DepConfigMerger(const LaunchConfig& d, const BackendLaunchConfig& b) {
  LaunchConfig m = d;
  auto prio = [&](std::string_view key) { return contains(b.Prioritize, key); };
  // Priority holds even for an empty value, so the backend can clear a local one: local "a" and
  // backend "" give "" with priority and "a" without.
  auto text = [&](std::string& dst, const std::string& value, std::string_view key) {
    if (prio(key) || dst.empty()) dst = value;
  };
  // Zero counts as unset: local 0 and backend 30 give 30 without priority, while local 10 stays
  // 10.
  auto number = [&](int64_t& dst, int64_t value, std::string_view key) {
    if (prio(key) || dst == 0) dst = value;
  };
  text(m.StorePrivKey, b.StorePrivKey, "storeEncryptedPrivateKey");
  text(m.StoreMultifactorToken, b.StoreMultifactorToken, "storeMultifactorToken");
  text(m.MailboxURL, b.MailboxURL, "mailboxUrl");
  text(m.LoginLogo, b.LoginLogo, "loginLogo");
  text(m.NavbarLogo, b.NavbarLogo, "navbarLogo");
  number(m.PurgeKeyTimeout, b.PurgeKeyTimeout, "purgeKeyTimeout");
  number(m.LockSessTimeout, b.LockSessTimeout, "lockSessionTimeout");
  number(m.RefreshPageTimeout, b.RefreshPageTimeout, "refreshPageWhenLockedTimeout");
  number(m.DaysSharingExpires, b.DaysSharingExpires, "daysSharingExpires");
  number(m.PasswordLength, b.PasswordLength, "passwordLength");
  number(m.RequiredPasswordStrength, b.RequiredPasswordStrength, "requiredPasswordStrength");
  if (prio("externalView")) m.ExternalView = b.ExternalView;
  // Both maps must be merged before the step below, which reads the merged servers and adds them
  // to the merged headers.
  merge_lists(m.XSSHeaders, b.XSSHeaders, prio("xssHeaders"));
  merge_lists(m.ExternalServers, b.ExternalServers, prio("externalServers"));

  // Every external server must also be reachable under the policy.
  if (m.ExternalServers && !m.ExternalServers->empty()) {
    // Needed when xssHeaders was prioritized but the backend sent none, since the merge then
    // leaves no map to add to.
    if (!m.XSSHeaders) m.XSSHeaders.emplace();
    auto& connect = (*m.XSSHeaders)[std::string(kConnectDirective)];
    for (const auto& [name, servers] : *m.ExternalServers) connect.insert(connect.end(), servers.begin(), servers.end());
  }
  return m;
}

std::string ContentSecurityPolicy(const LaunchConfig& c, std::string_view origin) {
  CSPDirectives dirs = defaultCSPDirectives();
  std::string base = c.BaseURL;
  // In a policy source, a path ending in a slash covers everything below it, while one without
  // matches that exact path only.
  if (!base.empty() && !base.ends_with('/')) base += '/';
  std::string ws = base.size() > 3 && base.starts_with("http") ? "ws" + base.substr(4) : "ws" + base;
  // This reference is used up before the loop below, which may add directives and so move the
  // vector's elements.
  auto& connect = directive(dirs, std::string(kConnectDirective));
  connect.push_back(base);
  connect.push_back(ws);
  if (c.XSSHeaders)
    for (const auto& [name, values] : *c.XSSHeaders) {
      auto& list = directive(dirs, name);
      list.insert(list.end(), values.begin(), values.end());
    }
  directive(dirs, "child-src").push_back(std::string(origin));
  // Taken after XSSHeaders and the origin have been added, so frame-src gets those as well. It is
  // a copy because creating frame-src can reallocate the vector while a reference would still
  // point into it.
  std::vector<std::string> child = directive(dirs, "child-src");
  // Assignment, not appending: a frame-src list that came from XSSHeaders is replaced.
  directive(dirs, "frame-src") = std::move(child);
  directive(dirs, "img-src").push_back(base);

  std::string out;
  for (const auto& [name, values] : dirs) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& v : values) {
      out += ' ';
      out += v;
    }
  }
  return out;
}

base::Result<std::string> configJavascript(const LaunchConfig& c) {
  // Starts from the raw settings; the assignments below come later and so win over raw entries of
  // the same name.
  std::map<std::string, base::json::Value> settings = c.Raw;
  settings["appName"] = c.Deployment;
  settings["baseUrl"] = c.BaseURL;
  settings["regToken"] = c.RegistrationToken;
  settings["wails"] = c.Wails;
  settings["zorurudVersion"] = c.ZorurudVersion;
  base::json::Value object = base::json::Value::object();
  for (const auto& [key, value] : settings) object[key] = value;
  return "var settings = " + base::json::write(object) + ";";
}

void SendAsJavascriptVariable(const LaunchConfig& c, base::http::ResponseWriter& w, base::http::Request&) {
  auto body = configJavascript(c);
  if (!body) {
    base::http::plain_error(w, body.error().text(), 500);
    return;
  }
  w.headers().set("Content-Type", "application/javascript; charset=utf-8");
  w.headers().set("Content-Length", std::to_string(body->size()));
  w.write_header(200);
  (void)w.write(*body);
}

mergedConfiguration mergeBackendConfiguration(base::http::Client& client, const LaunchConfig& d) {
  base::http::ClientRequest req;
  req.url = d.BaseURL + "/info/deployment?token=" + base::http::query_escape(d.RegistrationToken);
  // Stays empty until a response head arrives, which later separates "no reply at all" from a
  // reply that failed partway.
  std::optional<int> status;
  std::string body;
  bool cut = false;
  req.on_head = [&](const base::http::ClientResponse& head) -> base::Status {
    status = head.status;
    return {};
  };
  req.on_body = [&](std::string_view piece) -> base::Status {
    // Stops the transfer at the first piece of an unwanted body. The error made here is not
    // reported, as the status check after the request comes first.
    if (status != 200) return base::fail("reply not used");
    // The body never grows past the limit, so this cannot wrap below zero. With 1,048,570 bytes
    // held and a piece of 10, room is 6: six bytes are kept, cut is set and the transfer ends.
    size_t room = kMaxBackendConfig - body.size();
    body.append(piece.substr(0, room));
    if (piece.size() > room) {
      cut = true;
      return base::fail("reply longer than the limit");
    }
    return {};
  };
  redirectRules rules;
  rules.check = stopAfterTenRedirects;
  // The callbacks hold references to the locals above, which are read once this call has returned.
  auto reply = sendFollowingRedirects(client, std::move(req), rules);

  if (!reply && !status) {
    // The request error names the address and its token: only its cause is
    // told; the chain still carries the transport details for classification.
    base::Error err = reply.error();
    if (err.own<requestErrorDetail>() && err.cause()) {
      // The text is copied out before err is moved into its own wrapper.
      std::string text = err.cause()->text();
      err = base::Error::wrapped_as(std::move(text), std::move(err));
    }
    base::log::printf(
        "Could not get the deployment configuration from the backend ({}); using the local deployment configuration.",
        err.text());
    return {d, std::nullopt, std::move(err)};
  }
  if (status != 200) {
    base::log::printf(
        "The backend answered the deployment configuration request with {} {}; using the local deployment "
        "configuration.",
        *status, base::http::status_text(*status));
    return {d, std::nullopt, std::nullopt};
  }
  // A cut reply is let through to the parser, where JSON broken off in the middle fails and leads
  // to the local configuration like other invalid text.
  if (!reply && !cut) {
    base::log::printf(
        "Could not read the backend deployment configuration ({}); using the local deployment configuration.",
        reply.error().text());
    return {d, std::nullopt, std::nullopt};
  }
  types::BackendLaunchConfig backend;
  auto value = base::json::parse(body);
  base::Status st = value ? base::json::decode(*value, backend) : base::Status(base::fail(value.error()));
  if (!st) {
    base::log::printf(
        "The backend deployment configuration is not valid JSON ({}); using the local deployment configuration.",
        st.error().text());
    return {d, std::nullopt, std::nullopt};
  }
  base::log::write("Deployment configuration obtained from the backend.");
  // Braced initializers run from left to right, so the merge reads backend before it is moved into
  // the result.
  return {DepConfigMerger(d, backend), std::move(backend), std::nullopt};
}

}  // namespace launcher::catalogue
