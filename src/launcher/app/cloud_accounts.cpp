/*
 * Turns a sign-in's token into a registered account of the run, using the service addresses that
 * signIn lists for the provider; an unlisted provider fails before any client is built.
 */
#include "launcher/app/app_server.h"
#include "users/cloud/connect.h"

namespace launcher::app {

base::Status appServer::setupApiClient(const oauth::Token& token, const oauth::Provider& provider) {
  auto it = signIn->providers().all().find(provider);
  if (it == signIn->providers().all().end()) return base::fail("unsupported provider");
  users::cloud::ClientSettings settings{{it->second.apiURL, it->second.contentURL}, providerTransport};
  TRY_ASSIGN(auto client, users::cloud::NewProviderClient(provider, token.AccessToken, settings));
  // forgetUser also deletes the account's mounted drives, which oauthManager alone would leave.
  TRY(users::cloud::RegisterAccount(std::move(client), *oauthManager,
                                    [this](const std::string& id) { return forgetUser(id); }));
  return {};
}

}  // namespace launcher::app
