/*
 * Builds the table of providers and answers look-ups in it. Loading starts from the built-in
 * settings and lays a JSON file over them when the environment names one; an error in that file
 * fails the load instead of falling back to the built-in values.
 */
#include "oauth/providers.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/json.h"

namespace oauth {

namespace {

base::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno has to be read right after the failed open, before another call can change it.
  if (!in) return base::fail(base::errno_text("open", path, errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Providers::Providers(std::map<Provider, ProviderConfig> all) : all_(std::move(all)) {}

const ProviderConfig* Providers::find(const Provider& provider) const {
  auto it = all_.find(provider);
  // An unknown provider and one without a client ID look the same to the caller.
  if (it == all_.end() || it->second.clientID.empty()) return nullptr;
  return &it->second;
}

std::string Providers::RedirectURL(const Provider& provider, const ProviderConfig& config, const std::string& port) {
  return "http://" + config.redirectHost + ":" + port + "/proxy/oauth/" + provider + "/accesstoken";
}

// Works on its own copy of the table, so an error halfway through returns no partly overridden
// settings. Scopes and redirectHost cannot be set from the file, and unknown keys inside a
// provider's object are ignored.
base::Result<std::map<Provider, ProviderConfig>> OverrideProviders(std::map<Provider, ProviderConfig> base,
                                                                  const std::string& jsonPath) {
  auto text = readWholeFile(jsonPath);
  if (!text) return base::fail(base::Error::wrap("providers file", std::move(text.error())));
  auto doc = base::json::parse(*text);
  if (!doc) return base::fail(base::Error::wrap("providers file " + jsonPath, std::move(doc.error())));
  if (!doc->is_object()) return base::fail("providers file " + jsonPath + ": not an object");
  for (const auto& [name, entry] : doc->items()) {
    auto it = base.find(name);
    // The file can change providers but not add one.
    if (it == base.end()) return base::fail("providers file " + jsonPath + ": unknown provider " + name);
    if (!entry.is_object()) return base::fail("providers file " + jsonPath + ": " + name + " is not an object");
    ProviderConfig& c = it->second;
    const std::pair<const char*, std::string*> members[] = {
        {"clientID", &c.clientID}, {"clientSecret", &c.clientSecret}, {"authURL", &c.authURL},
        {"tokenURL", &c.tokenURL}, {"apiURL", &c.apiURL},             {"contentURL", &c.contentURL}};
    for (const auto& [key, target] : members) {
      auto m = entry.find(key);
      // Only an absent key keeps the old value. An empty string replaces it, so "clientID": ""
      // makes find() return nullptr for that provider.
      if (m == entry.end()) continue;
      if (!m->is_string()) return base::fail("providers file " + jsonPath + ": " + name + "." + key + " is not a string");
      *target = m->get<std::string>();
    }
  }
  return base;
}

base::Result<Providers> LoadProviders() {
  auto all = BuiltInProviders();
  // A variable that is set but empty counts as unset.
  if (const char* path = std::getenv("ZORURUD_PROVIDERS"); path && *path) {
    TRY_ASSIGN(all, OverrideProviders(std::move(all), path));
  }
  return Providers(std::move(all));
}

}  // namespace oauth
