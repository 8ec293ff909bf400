// The storage providers a user can sign in to, and where each one's sign-in
// and API live. Built into the program as build settings; a JSON file can
// override any of them (tests point them at loopback fakes).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace oauth {

// "box", "dropbox", "onedrive" or "googledrive".
using Provider = std::string;

inline constexpr const char* kBox = "box";
inline constexpr const char* kDropbox = "dropbox";
inline constexpr const char* kOneDrive = "onedrive";
inline constexpr const char* kGoogleDrive = "googledrive";

struct ProviderConfig {
  std::string clientID;
  std::string clientSecret;  // empty: none is sent
  std::string authURL;
  std::string tokenURL;
  std::string apiURL;      // REST root, ending in "/"
  std::string contentURL;  // content root, ending in "/"
  std::vector<std::string> scopes;
  // The host of the redirect address: "127.0.0.1", or "localhost" where
  // the provider's registration names it.
  std::string redirectHost = "127.0.0.1";
};

// Provider -> configuration. A provider without a client ID is left out:
// signing in to it is an "unsupported provider".
class Providers {
 public:
  Providers() = default;
  explicit Providers(std::map<Provider, ProviderConfig> all);

  // The configuration of a provider that has a client ID, or nullptr.
  const ProviderConfig* find(const Provider& provider) const;
  // Every provider, also those without an ID (their API roots still serve).
  const std::map<Provider, ProviderConfig>& all() const { return all_; }

  // "http://<redirect host>:<port>/proxy/oauth/<provider>/accesstoken".
  static std::string RedirectURL(const Provider& provider, const ProviderConfig& config, const std::string& port);

 private:
  std::map<Provider, ProviderConfig> all_;
};

// The build's settings, before any override.
std::map<Provider, ProviderConfig> BuiltInProviders();

// The file's {"<provider>": {"clientID", "clientSecret", "authURL",
// "tokenURL", "apiURL", "contentURL"}} members replace those of base; a
// member left out keeps base's value.
base::Result<std::map<Provider, ProviderConfig>> OverrideProviders(std::map<Provider, ProviderConfig> base,
                                                                  const std::string& jsonPath);

// The built-in settings, overridden by the file that ZORURUD_PROVIDERS names
// when that variable is set.
base::Result<Providers> LoadProviders();

}  // namespace oauth
