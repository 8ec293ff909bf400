// A small REST client for OneDrive over the Graph API, version 1.0. Every
// operation builds a request relative to the service root, sends it through
// Do and decodes the JSON reply or turns the Graph error body into an error.
//
// A Client has no mutable state after construction; its operations may run
// concurrently, limited only by its HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json.h"
#include "onedrive/records.h"

namespace onedrive {

inline constexpr const char* kDefaultBaseURL = "https://graph.microsoft.com/v1.0/";
inline constexpr const char* kDefaultOneDriveAPIRoot = "https://api.onedrive.com/v1.0/";

// What sends the client's requests; for the program, the account's
// token-carrying client.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<base::http::ClientResponse> Send(const base::http::ClientRequest& request) = 0;
  // An error text taken from a reply, with every bearer credential, and
  // the secrets this client sends, written as "[redacted]": a service may
  // echo what it was sent.
  virtual std::string Redact(std::string text) const;
};

// text with the credential of every "Bearer <credential>" (in any case)
// written as "[redacted]".
std::string redactBearer(std::string text);

// Bounds of one listing that follows "@odata.nextLink" over its pages.
struct ListLimits {
  size_t pages = 5000;
  size_t entries = 250000;
};

// Sends through a base::http::Client as it is (no token).
class PlainHTTPClient : public HTTPClient {
 public:
  explicit PlainHTTPClient(base::http::ClientOptions options = {});
  base::Result<base::http::ClientResponse> Send(const base::http::ClientRequest& request) override;

 private:
  base::http::Client client_;
};

class Client;

class UserService {
 public:
  base::Result<User> GetCurrentUserDetails(const base::Context& ctx);

 private:
  friend class Client;
  explicit UserService(Client* c) : c_(c) {}
  Client* c_;
};

class DrivesService {
 public:
  base::Result<OneDriveDrivesResponse> List(const base::Context& ctx);
  // The drive, or the default drive for the empty ID.
  base::Result<Drive> Get(const base::Context& ctx, const std::string& driveID);

 private:
  friend class Client;
  explicit DrivesService(Client* c) : c_(c) {}
  Client* c_;
};

class DriveItemsService {
 public:
  base::Result<DriveItem> Get(const base::Context& ctx, const std::string& itemID);
  // One page of a folder's children; the root's for the empty ID.
  base::Result<OneDriveDriveItemsResponse> List(const base::Context& ctx, const std::string& folderID);
  // Every page, following "@odata.nextLink" (only to the service root);
  // a link that names a page already had, or a listing past limits, fails.
  base::Result<std::vector<DriveItem>> ListAll(const base::Context& ctx, const std::string& folderID,
                                               const ListLimits& limits = {});
  base::Result<OneDriveDriveItemsResponse> ListSpecial(const base::Context& ctx, DriveSpecialFolder folder);
  base::Result<DriveItem> GetSpecial(const base::Context& ctx, const std::string& folderName);
  base::Result<DriveItem> CreateNewFolder(const base::Context& ctx, const std::string& driveID,
                                          const std::string& parentID, const std::string& name);
  base::Status Delete(const base::Context& ctx, const std::string& driveID, const std::string& itemID);
  base::Result<MoveItemResponse> Move(const base::Context& ctx, const std::string& driveID, const std::string& itemID,
                                      const std::string& newParentID);
  base::Result<RenameItemResponse> Rename(const base::Context& ctx, const std::string& driveID,
                                          const std::string& itemID, const std::string& newName);
  base::Result<CopyItemResponse> Copy(const base::Context& ctx, const std::string& driveID, const std::string& itemID,
                                      const std::string& destinationDriveID, const std::string& destinationParentID,
                                      const std::string& newName);
  base::Result<DriveItem> UploadNewFile(const base::Context& ctx, const std::string& driveID,
                                        const std::string& parentID, const std::string& localPath);
  base::Result<DriveItem> UploadToReplaceFile(const base::Context& ctx, const std::string& driveID,
                                              const std::string& localPath, const std::string& itemID);
  base::Result<DriveItem> UploadNewFileLarge(const base::Context& ctx, const std::string& driveID,
                                             const std::string& parentID, const std::string& localPath,
                                             int64_t chunkSize);
  base::Result<std::string> DownloadItem(const base::Context& ctx, const DriveItem& item);

 private:
  friend class Client;
  explicit DriveItemsService(Client* c) : c_(c) {}
  base::Result<base::http::ClientRequest> listRequest(const std::string& folderID) const;
  Client* c_;
};

class DriveSearchService {
 public:
  base::Result<OneDriveDriveSearchResponse> Search(const base::Context& ctx, const std::string& text);
  base::Result<OneDriveDriveSearchResponse> SearchAll(const base::Context& ctx, const std::string& text);

 private:
  friend class Client;
  explicit DriveSearchService(Client* c) : c_(c) {}
  Client* c_;
};

class DriveAsyncJobService {
 public:
  base::Result<OneDriveAsyncJobMonitorResponse> Monitor(const base::Context& ctx, const std::string& monitorURL);

 private:
  friend class Client;
  explicit DriveAsyncJobService(Client* c) : c_(c) {}
  Client* c_;
};

class PermissionService {
 public:
  base::Result<Permission> CreateShareLink(const base::Context& ctx, const std::string& itemID, ShareLinkType type,
                                           ShareLinkScope scope);
  base::Result<std::vector<Permission>> List(const base::Context& ctx, const std::string& itemID);
  base::Status Delete(const base::Context& ctx, const std::string& driveID, const std::string& itemID,
                      const std::string& permissionID);

 private:
  friend class Client;
  explicit PermissionService(Client* c) : c_(c) {}
  Client* c_;
};

class Client {
 public:
  // http null: a plain client. baseURL: the service root, ending in "/"
  // (checked by NewRequest); apiRoot: the OneDrive API root.
  explicit Client(std::shared_ptr<HTTPClient> http = nullptr, std::string baseURL = kDefaultBaseURL,
                  std::string apiRoot = kDefaultOneDriveAPIRoot);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<base::http::ClientRequest> NewRequest(const std::string& method, const std::string& path,
                                                     const base::json::Value* body = nullptr) const;
  // target null: the reply is checked and dropped.
  base::Status Do(const base::Context* ctx, base::http::ClientRequest request, bool plain,
                  base::json::Value* target);
  base::Result<base::http::ClientRequest> NewFileUploadRequest(const std::string& path,
                                                               const std::string& contentType,
                                                               std::shared_ptr<std::string> content) const;
  base::Result<base::http::ClientRequest> NewSessionFileUploadRequest(const std::string& uploadURL, int64_t offset,
                                                                      int64_t total,
                                                                      std::shared_ptr<std::string> chunk) const;
  base::Result<base::http::ClientRequest> NewRequestToOneDrive(const std::string& method, const std::string& url,
                                                               const base::json::Value* body = nullptr) const;

  // Do, decoding the reply into a record.
  template <class T>
  base::Result<T> DoInto(const base::Context& ctx, base::http::ClientRequest request, bool plain = false) {
    base::json::Value v;
    TRY(Do(&ctx, std::move(request), plain, &v));
    T out{};
    TRY(base::json::decode(v, out));
    return out;
  }

  const std::string& BaseURL() const { return baseURL_; }
  HTTPClient& http() { return *http_; }
  HTTPClient& plainHTTP() { return *plain_; }

  UserService User{this};
  DrivesService Drives{this};
  DriveItemsService DriveItems{this};
  DriveSearchService DriveSearch{this};
  DriveAsyncJobService DriveAsyncJob{this};
  PermissionService DrivePermissions{this};

 private:
  std::string resolve(const std::string& ref) const;

  std::shared_ptr<HTTPClient> http_;
  std::shared_ptr<HTTPClient> plain_;
  std::string baseURL_;
  std::string apiRoot_;
};

// The URL with the value of its "client_secret" query parameter, when not
// empty, replaced by "REDACTED" (the query re-encoded, keys sorted).
std::string sanitizeURL(const std::string& url);

}  // namespace onedrive
