// Connecting a cloud account after its sign-in: the provider's client from
// the token, then the account in the registry under "<account id>-<provider>".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "users/accounts.h"
#include "users/cloud/common.h"

namespace users::cloud {

// "box", "dropbox", "googledrive" or "onedrive"; any other is refused.
base::Result<std::shared_ptr<OAuthClient>> NewProviderClient(const std::string& provider,
                                                             const std::string& accessToken,
                                                             const ClientSettings& settings);

// Asks the client for the account's details, forgets any account under the
// same ID (with its drives: forgetUser's business), and adds the new one.
base::Result<UserPtr> RegisterAccount(std::shared_ptr<OAuthClient> client, UserManagerInterface& registry,
                                      const std::function<base::Status(const std::string& id)>& forgetUser);

}  // namespace users::cloud
