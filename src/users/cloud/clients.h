// The account clients of the four cloud providers. Each keeps the token of
// the sign-in for its whole life, only reads, and accepts concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "onedrive/client.h"
#include "users/accounts.h"
#include "users/cloud/common.h"

namespace users::cloud {

// CreateFile of every cloud client fails with this: they never write to
// the provider.
inline constexpr const char* kReadOnlyClient = "cloud storage accounts are read-only";

std::shared_ptr<OAuthClient> NewBoxClient(const std::string& accessToken, const ClientSettings& settings);
std::shared_ptr<OAuthClient> NewDropBoxClient(const std::string& accessToken, const ClientSettings& settings);
base::Result<std::shared_ptr<OAuthClient>> NewGoogleClient(const std::string& accessToken,
                                                           const ClientSettings& settings);
std::shared_ptr<OAuthClient> NewOneDriveClient(const std::string& accessToken, const ClientSettings& settings);

// The Google query for a folder's children: the ID quoted with "\" and "'"
// escaped, so an ID cannot change the query.
std::string googleChildrenQuery(const std::string& id);
// The JSON text of Dropbox's argument header, every non-ASCII character as
// \uXXXX (surrogate pairs beyond the BMP).
std::string dropboxArgHeader(const std::string& path);

}  // namespace users::cloud
