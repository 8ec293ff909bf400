// Pieces the four cloud clients share: where a provider lives, JSON calls
// over the token-carrying client, record building and error forms.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "users/accounts.h"
#include "users/cloud/transport.h"

namespace users::cloud {

// A provider's REST and content roots, each ending in "/".
struct Endpoints {
  std::string api;
  std::string content;
};

// Bounds of one folder listing over all its pages: a listing that would
// pass either fails, so a provider that pages for ever cannot hold a
// caller or fill memory.
struct ListingLimits {
  size_t pages = 5000;
  size_t entries = 250000;
};

// Everything a client is built from besides its token.
struct ClientSettings {
  Endpoints endpoints;
  TransportSettings transport;
  ListingLimits listing;
};

// Keeps one paged listing within its limits; a cursor (page token, next
// link) that comes again would ask for a page already had, so it fails.
class ListingGuard {
 public:
  // what names the listing in errors ("dropbox: the listing of \"/Docs\""),
  // cursorName the provider's word for its cursor.
  ListingGuard(std::string what, std::string cursorName, ListingLimits limits);
  // A page of n entries has arrived.
  base::Status page(size_t entries);
  // The page behind cursor is next; "" for paging by offset.
  base::Status follow(std::string_view cursor);

 private:
  std::string what_;
  std::string cursorName_;
  ListingLimits limits_;
  size_t pages_ = 0;
  size_t entries_ = 0;
  std::set<size_t> seen_;  // hashes of the cursors followed
};

// A reply to an API call: the status and, when the body is JSON, its value
// (null otherwise).
struct APIReply {
  int status = 0;
  base::json::Value json;
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

base::Result<APIReply> callJSON(OAuthHTTPClient& http, base::http::ClientRequest request);

// "k=v&k=v", escaped, in the order given.
std::string queryString(const std::vector<std::pair<std::string, std::string>>& params);

// The coded "path does not exist" error's text, ": " and the provider's
// error text, with its code ("path-dne"); the provider's error is the
// cause. It is no coded error of the agent: on the wire it has no code.
base::Error wrapNotFound(base::Error providerError);
// The coded "path does not exist" error itself.
base::Error notFound();

// A record as the cloud clients fill it: permissions 0600, never hidden.
File fileRecord(std::string id, std::string name, bool directory, int64_t size,
                std::chrono::system_clock::time_point modTime = {});

// RFC 3339 ("2006-01-02T15:04:05Z07:00", fraction optional); false when it
// does not parse.
bool parseRFC3339(const std::string& text, std::chrono::system_clock::time_point* out);

// Member access that tolerates absent or mistyped members.
std::string jsonText(const base::json::Value& v, const char* key);
int64_t jsonInt(const base::json::Value& v, const char* key);

// The reply of a content request, as a stream when the status is 200;
// otherwise the status and up to 4 KiB of the body for the error text.
struct ContentReply {
  int status = 0;
  base::http::Headers headers;
  std::unique_ptr<ReadStream> stream;
  std::string errorBody;
};
base::Result<ContentReply> openContent(std::shared_ptr<base::http::Client> http, base::http::ClientRequest request,
                                       const TransportSettings& settings);

}  // namespace users::cloud
