/*
 * Runs a storage sign-in in two steps over Flows and ExchangeCode. Start returns the provider's
 * address; Finish later trades the state for the verifier, the verifier and code for a token, and
 * passes the token to the caller's setup. An instance made by Unavailable answers both steps with
 * its stored error.
 */
#include "oauth/signin.h"

#include "base/text.h"

namespace oauth {

std::string providerFromTarget(std::string_view target) {
  // The leading slash makes the first element empty, which puts the name at index 3. A query left
  // on stays in the name, and Finish would then compare "box?x=1" with "box" and refuse the flow.
  auto parts = base::split(target, '/');
  return parts.size() > 3 ? parts[3] : std::string();
}

const char* const kCompletionPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta http-equiv="X-UA-Compatible" content="IE=edge,chrome=1">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Morvane providers redirection</title>
  <base href="/">
  <link rel="icon" type="image/x-icon" href="img/brand/favicon.ico">
  <style>html, body { width: 100%; height: 100%; margin: 0; }</style>
</head>
<body>
  <script>
    const channel = new BroadcastChannel("Morvane-creds");
    channel.postMessage("auth-complete");
    channel.close();
    window.close();
  </script>
</body>
</html>
)";

SignIn::SignIn(std::shared_ptr<Flows> flows, std::shared_ptr<base::http::Client> exchangeHTTP)
    : flows_(std::move(flows)), http_(std::move(exchangeHTTP)) {}

std::shared_ptr<SignIn> SignIn::Unavailable(const base::Error& why) {
  // An empty Flows keeps providers() usable. The null HTTP client is never reached, because Finish
  // tests unavailable_ before it dereferences http_.
  auto s = std::make_shared<SignIn>(std::make_shared<Flows>(Providers()), nullptr);
  s->unavailable_ = base::Error::wrap("storage sign-in is unavailable", why);
  return s;
}

base::Result<std::string> SignIn::GetAuthTokenURL(const Provider& provider, const std::string& port) {
  if (unavailable_) return base::fail(*unavailable_);
  return flows_->GetAuthTokenURL(provider, port);
}

base::Result<std::string> SignIn::Start(std::string_view target, const std::string& port) {
  auto url = GetAuthTokenURL(providerFromTarget(target), port);
  if (!url) return base::fail("could not get auth token url " + url.error().text());
  return url;
}

base::Status SignIn::Finish(std::string_view target, const std::string& state, const std::string& code,
                            const std::string& port, const Setup& setup) {
  if (unavailable_) return base::fail(*unavailable_);
  Provider provider = providerFromTarget(target);
  // This removes the flow, so after a failure in a later step the user has to start a new sign-in.
  TRY_ASSIGN(std::string verifier, flows_->CompleteFlow(provider, state));
  // CompleteFlow accepted a flow that only a configured provider can start.
  const ProviderConfig* config = flows_->providers().find(provider);
  if (!config) return base::fail("unsupported provider");
  // OAuth requires the same redirect address here as in the authorization request, so port must
  // equal the one given to Start.
  auto token = ExchangeCode(*http_, *config, code, Providers::RedirectURL(provider, *config, port), verifier);
  if (!token) return base::fail("could not get access token " + token.error().text());
  if (auto st = setup(*token, provider); !st) return base::fail("could not setup api client " + st.error().text());
  return {};
}

}  // namespace oauth
