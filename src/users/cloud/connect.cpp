/*
 * Picks the client for a provider's name and turns a client into a registered account: its details
 * give the ID, forgetUser is called for that ID, and the new record is added.
 */
#include "users/cloud/connect.h"

#include "users/cloud/clients.h"

namespace users::cloud {

base::Result<std::shared_ptr<OAuthClient>> NewProviderClient(const std::string& provider,
                                                             const std::string& accessToken,
                                                             const ClientSettings& settings) {
  if (provider == kProviderBox) return NewBoxClient(accessToken, settings);
  if (provider == kProviderDropbox) return NewDropBoxClient(accessToken, settings);
  if (provider == kProviderOneDrive) return NewOneDriveClient(accessToken, settings);
  if (provider == kProviderGoogleDrive) return NewGoogleClient(accessToken, settings);
  return base::fail("unsupported provider");
}

base::Result<UserPtr> RegisterAccount(std::shared_ptr<OAuthClient> client, UserManagerInterface& registry,
                                      const std::function<base::Status(const std::string& id)>& forgetUser) {
  TRY_ASSIGN(auto details, client->GetAccountDetails());
  std::string id = OAuthAccountID(details);
  // Must come before AddUser, which refuses an ID already present; an error here stops before
  // anything is added.
  TRY(forgetUser(id));
  auto user = std::make_shared<User>(User{id, std::move(details), std::move(client)});
  // A copy of the pointer is passed, so the caller gets the same record the registry was given.
  TRY(registry.AddUser(user));
  return user;
}

}  // namespace users::cloud
