// The authorization-code exchange at a provider's token endpoint.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "oauth/providers.h"

namespace oauth {

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::chrono::system_clock::time_point Expiry;  // zero when the reply gave none
};

// POSTs the form {grant_type=authorization_code, code, redirect_uri,
// client_id, client_secret (when the provider has one), code_verifier} to
// the provider's token endpoint through http. Error texts never quote the
// code, the verifier, the secret or the reply's tokens.
base::Result<Token> ExchangeCode(base::http::Client& http, const ProviderConfig& config, const std::string& code,
                                 const std::string& redirectURL, const std::string& verifier,
                                 const base::Context& ctx = base::Context::background());

}  // namespace oauth
