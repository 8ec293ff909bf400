/*
 * Ties each started sign-in's random state to the PKCE verifier that the later code exchange
 * needs. A start draws both, puts only the verifier's hash into the provider's address and stores
 * the verifier under the state; a completion finds it by state and removes it. Both prune the
 * table first under the same lock, so an expired flow cannot be completed.
 */
#include "oauth/flows.h"

#include "base/crypto_hash.h"
#include "base/http.h"

namespace oauth {

namespace {

// Swaps the two characters that differ in the URL alphabet and keeps the "=" padding: 16 bytes
// give 24 characters, ending in "==".
std::string urlPadded(const base::Bytes& raw) {
  std::string s = base::base64_encode(raw);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

}  // namespace

std::string CodeChallenge(const std::string& verifier) {
  // The hash covers the encoded text that is later sent as code_verifier, not the random bytes
  // behind it.
  auto digest = base::crypto::sha256(verifier);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Flows::Flows(Providers providers, Clock clock, RandomSource random)
    : providers_(std::move(providers)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      random_(random ? std::move(random) : RandomSource([](size_t n) { return base::random_bytes(n); })) {}

base::Result<std::string> Flows::randomToken(size_t bytes, Base64Alphabet alphabet) {
  TRY_ASSIGN(auto raw, random_(bytes));
  return alphabet == Base64Alphabet::kURLPadded ? urlPadded(raw) : base::base64url_encode(raw);
}

base::Result<std::string> Flows::GetAuthTokenURL(const Provider& provider, const std::string& port) {
  TRY_ASSIGN(std::string state, randomToken(16, Base64Alphabet::kURLPadded));
  // 64 bytes give 86 characters without padding, within the 43 to 128 that PKCE allows.
  TRY_ASSIGN(std::string verifier, randomToken(64, Base64Alphabet::kURLRaw));
  std::string challenge = CodeChallenge(verifier);
  const ProviderConfig* config = providers_.find(provider);
  if (!config) return base::fail("unsupported provider");

  std::string scope;
  for (const auto& s : config->scopes) scope += (scope.empty() ? "" : " ") + s;
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"},
      {"client_id", config->clientID},
      {"redirect_uri", Providers::RedirectURL(provider, *config, port)},
      {"scope", scope},
      {"state", state},
      {"code_challenge_method", "S256"},
      {"code_challenge", challenge},
  };
  if (provider == kGoogleDrive) {
    params.push_back({"prompt", "consent"});
    params.push_back({"trigger_onepick", "true"});
    params.push_back({"allow_multiple", "true"});
  }
  std::string url = config->authURL;
  // authURL may already carry a query, which the parameters then extend.
  url += url.find('?') == std::string::npos ? '?' : '&';
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) url += '&';
    first = false;
    url += base::http::query_escape(k) + "=" + base::http::query_escape(v);
  }

  // The entry is stored before the address is handed out, so the provider's return cannot arrive
  // ahead of it.
  base::MutexLock lock(mu_);
  prune();
  pending_[state] = PendingFlow{provider, std::move(verifier), clock_()};
  return url;
}

base::Result<std::string> Flows::CompleteFlow(const Provider& provider, const std::string& state) {
  base::MutexLock lock(mu_);
  prune();
  auto it = pending_.find(state);
  if (it == pending_.end())
    return base::fail(
        "this sign-in was not started by Morvane Zorurud, has already completed, or has expired; start it again");
  // A mismatch leaves the entry in place; the right provider can still complete the flow.
  if (it->second.provider != provider) return base::fail("this sign-in was started for another storage provider");
  std::string verifier = std::move(it->second.verifier);
  pending_.erase(it);
  return verifier;
}

void Flows::prune() {
  auto now = clock_();
  // A flow exactly 600 seconds old is still kept.
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.started > kFlowLifetime; });
}

}  // namespace oauth
