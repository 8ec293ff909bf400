// OneDrive through the Graph client; content comes from the item's
// pre-authorised download address, fetched without the token.
#include "users/cloud/clients.h"

namespace users::cloud {

namespace {

// An item counts as a folder when its Folder facet is present; what the facet holds is not looked
// at.
File itemRecord(const onedrive::DriveItem& item) {
  return fileRecord(item.Id, item.Name, item.Folder.has_value(), item.Size);
}

class OneDriveClient final : public OAuthClient {
 public:
  // Two transports are made: filesClient_ gets one wrapped with the token, while download_ has no
  // token to send. An empty content address falls back to the default API root; the api address is
  // handed on as it is.
  OneDriveClient(const std::string& token, const ClientSettings& settings)
      : settings_(settings),
        filesClient_(std::make_shared<OAuthHTTPClient>(newProviderHTTPClient(settings.transport), token),
                     settings.endpoints.api, settings.endpoints.content.empty() ? onedrive::kDefaultOneDriveAPIRoot
                                                                                : settings.endpoints.content),
        ctx_(base::Context::background()),
        download_(newProviderHTTPClient(settings.transport)) {}

  std::string_view Kind() const override { return "OneDriveClient"; }

  base::Result<std::unique_ptr<WriteStream>> CreateFile(const std::string&) override {
    return base::fail(kReadOnlyClient);
  }

  base::Result<UserDetails> GetAccountDetails() override {
    TRY_ASSIGN(auto u, filesClient_.User.GetCurrentUserDetails(ctx_));
    return UserDetails{u.Id, u.DisplayName, u.Email, "", std::string(kProviderOneDrive)};
  }

  base::Result<File> GetFileMetadata(const std::string& id) override {
    TRY_ASSIGN(auto item, filesClient_.DriveItems.Get(ctx_, id));
    return itemRecord(item);
  }

  base::Result<std::vector<File>> ListDirectory(const std::string& id) override {
    // Every page: a listing cut at the first page would silently leave
    // files out of a copy.
    TRY_ASSIGN(auto items,
               filesClient_.DriveItems.ListAll(ctx_, id, {settings_.listing.pages, settings_.listing.entries}));
    std::vector<File> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(checkedListing(itemRecord(item), false));
    return out;
  }

  base::Result<std::unique_ptr<ReadStream>> ReadFile(const std::string& id) override {
    // The item is fetched anew for each read, because the download address comes with the item and
    // Graph's addresses of this kind are short-lived.
    TRY_ASSIGN(auto item, filesClient_.DriveItems.Get(ctx_, id));
    base::http::ClientRequest req;
    req.url = item.DownloadURL;
    TRY_ASSIGN(auto reply, openContent(download_, req, settings_.transport));
    // The message names the item and the status but not the download address, which grants access
    // by itself.
    if (reply.status != 200)
      return base::fail("onedrive: download of " + id + " returned " + std::to_string(reply.status) + " " +
                        std::string(base::http::status_text(reply.status)));
    return std::move(reply.stream);
  }

  base::Result<std::vector<DriveResponse>> ListDrives(const std::string& accountID) override {
    TRY_ASSIGN(auto drives, filesClient_.Drives.List(ctx_));
    // The drives are fetched just to learn whether there are any: three drives still give the
    // single Home entry, none gives an empty list, and a failed call is an error.
    if (drives.Drives.empty()) return std::vector<DriveResponse>{};
    return std::vector<DriveResponse>{{"Home", "", accountID, std::string(kProviderOneDrive), false, false}};
  }

 private:
  const ClientSettings settings_;
  onedrive::Client filesClient_;
  // A background context is not cancelled by anyone, so a call made with it ends through its reply
  // or a failure of the transport.
  const base::Context ctx_;
  std::shared_ptr<base::http::Client> download_;
};

}  // namespace

std::shared_ptr<OAuthClient> NewOneDriveClient(const std::string& accessToken, const ClientSettings& settings) {
  return std::make_shared<OneDriveClient>(accessToken, settings);
}

}  // namespace users::cloud
