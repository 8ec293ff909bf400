// A storage sign-in from the launcher's side: the start gives the
// provider's authorization address, the return checks the state, exchanges
// the code and hands the token on. The HTTP forms of both are the
// per-application server's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "oauth/exchange.h"
#include "oauth/flows.h"

namespace oauth {

// The fourth element of a request target split at "/": "box" for
// "/proxy/oauth/box", "box?x=1" for "/proxy/oauth/box?x=1".
std::string providerFromTarget(std::string_view target);

// The page the return answers: it tells the pages of the same origin, on
// the broadcast channel "Morvane-creds", that the sign-in is complete.
extern const char* const kCompletionPage;

class SignIn {
 public:
  // Builds the provider's account client from the token and registers it.
  using Setup = std::function<base::Status(const Token& token, const Provider& provider)>;

  // exchangeHTTP: the bounded provider transport.
  SignIn(std::shared_ptr<Flows> flows, std::shared_ptr<base::http::Client> exchangeHTTP);
  // A sign-in that cannot run (its settings could not be read): every start
  // and return fails with "storage sign-in is unavailable: <why>".
  static std::shared_ptr<SignIn> Unavailable(const base::Error& why);

  // Starts a flow for provider: its authorization address for port, or the
  // flow's error as it is ("unsupported provider").
  base::Result<std::string> GetAuthTokenURL(const Provider& provider, const std::string& port);
  // The start path's form: "could not get auth token url <error>" on failure.
  base::Result<std::string> Start(std::string_view target, const std::string& port);
  // Ends the flow of state (its error as it is), exchanges code ("could not
  // get access token <error>"), then runs setup ("could not setup api
  // client <error>").
  base::Status Finish(std::string_view target, const std::string& state, const std::string& code,
                      const std::string& port, const Setup& setup);

  const Providers& providers() const { return flows_->providers(); }

 private:
  std::shared_ptr<Flows> flows_;
  std::shared_ptr<base::http::Client> http_;
  std::optional<base::Error> unavailable_;
};

}  // namespace oauth
