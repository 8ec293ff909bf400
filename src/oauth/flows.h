// The sign-ins that were started and not yet completed: one authorization-
// code flow with PKCE (S256) per state, for the whole process.
//
// Thread-safe: starts and completions run on request tasks and may overlap;
// one mutex guards the table, held for a prune and a single look-up,
// insert or delete.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/encoding.h"
#include "base/error.h"
#include "base/mutex.h"
#include "oauth/providers.h"

namespace oauth {

using Clock = std::function<std::chrono::steady_clock::time_point()>;
// n bytes from a secure random source.
using RandomSource = std::function<base::Result<base::Bytes>(size_t n)>;

enum class Base64Alphabet { kURLPadded, kURLRaw };

// A flow is expired once more than this has passed since it started.
inline constexpr std::chrono::seconds kFlowLifetime{600};

class Flows {
 public:
  // clock and random default to the steady clock and the system's source.
  explicit Flows(Providers providers, Clock clock = {}, RandomSource random = {});

  // Starts a flow for provider and gives the provider's authorization
  // address, whose redirect address is built from port.
  base::Result<std::string> GetAuthTokenURL(const Provider& provider, const std::string& port);
  // Ends the flow under state, once, and gives its code verifier.
  base::Result<std::string> CompleteFlow(const Provider& provider, const std::string& state);

  const Providers& providers() const { return providers_; }

  // Bytes from the random source, base64-encoded in the given alphabet.
  base::Result<std::string> randomToken(size_t bytes, Base64Alphabet alphabet);

 private:
  struct PendingFlow {
    Provider provider;
    std::string verifier;
    std::chrono::steady_clock::time_point started;
  };
  void prune() REQUIRES(mu_);

  const Providers providers_;
  const Clock clock_;
  const RandomSource random_;
  base::Mutex mu_;
  std::unordered_map<std::string, PendingFlow> pending_ GUARDED_BY(mu_);
};

// URL-safe base64 without padding of SHA-256 of the verifier's text.
std::string CodeChallenge(const std::string& verifier);

}  // namespace oauth
