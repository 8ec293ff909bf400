// Box: API calls under /2.0/ with the token; the content's 302 is followed
// to the download host without it.
#include "base/http.h"
#include "base/text.h"
#include "users/cloud/clients.h"

namespace users::cloud {

namespace {

constexpr const char* kBoxFields = "id,name,size,modified_at";

// An absent or unreadable date gives the default time point, the epoch, and does not fail the
// entry.
std::chrono::system_clock::time_point boxTime(const base::json::Value& v) {
  std::chrono::system_clock::time_point t{};
  if (!parseRFC3339(jsonText(v, "modified_at"), &t)) return {};
  return t;
}

std::string boxName(const base::json::Value& v) { return jsonText(v, "name"); }

// Box calls its root folder "0"; "" and "/" both map to it, other IDs go through unchanged.
std::string boxID(const std::string& id) { return id.empty() || id == "/" ? "0" : id; }

class BoxClient final : public OAuthClient {
 public:
  BoxClient(const std::string& token, const ClientSettings& settings)
      : settings_(settings),
        http_(std::make_shared<OAuthHTTPClient>(newProviderHTTPClient(settings.transport), token)),
        download_(newProviderHTTPClient(settings.transport)) {}

  std::string_view Kind() const override { return "BoxClient"; }

  base::Result<std::unique_ptr<WriteStream>> CreateFile(const std::string&) override {
    return base::fail(kReadOnlyClient);
  }

  base::Result<UserDetails> GetAccountDetails() override {
    TRY_ASSIGN(auto r, get(api() + "users/me?" + queryString({{"fields", "id,name"}})));
    if (!r.ok()) return base::fail(boxError("users/me", r));
    UserDetails d;
    d.AccountID = jsonText(r.json, "id");
    d.Name = jsonText(r.json, "name");
    // The request asks for id and name alone, so the email member is filled with the account ID.
    d.Email = d.AccountID;
    d.Provider = std::string(kProviderBox);
    return d;
  }

  base::Result<File> GetFileMetadata(const std::string& given) override {
    std::string id = boxID(given);
    // The ID alone does not tell a file from a folder, so the file route is tried first and the
    // folder route after any failure, a transport error included. For the root, "" becomes "0":
    // files/0 is asked, then folders/0.
    auto r = get(api() + "files/" + base::http::path_escape(id) + "?" + queryString({{"fields", kBoxFields}}));
    base::Error fileError;
    if (r && r->ok()) return fileRecord(id, boxName(r->json), false, jsonInt(r->json, "size"), boxTime(r->json));
    // Held until the folder lookup has failed too: the caller then gets the file's error, not the
    // folder's.
    fileError = r ? boxError("file " + id, *r) : std::move(r.error());
    if (auto folder = folderInfo(id)) return folder;
    return base::fail(std::move(fileError));
  }

  base::Result<std::vector<File>> ListDirectory(const std::string& given) override {
    std::string id = boxID(given);
    std::vector<File> out;
    int64_t offset = 0;
    ListingGuard guard("box: the listing of " + base::quote(id), "offset", settings_.listing);
    for (;;) {
      TRY_ASSIGN(auto r, get(api() + "folders/" + base::http::path_escape(id) + "/items?" +
                                 queryString({{"fields", kBoxFields},
                                              {"limit", "1000"},
                                              {"offset", std::to_string(offset)},
                                              {"sort", "name"},
                                              {"direction", "ASC"}})));
      if (!r.ok()) return base::fail(boxError("folder items " + id, r));
      const auto* entries = r.json.is_object() && r.json.contains("entries") ? &r.json["entries"] : nullptr;
      size_t count = entries && entries->is_array() ? entries->size() : 0;
      // Counted before any record is built, and with the web links that are skipped below.
      TRY(guard.page(count));
      for (size_t i = 0; i < count; ++i) {
        const auto& e = (*entries)[i];
        std::string type = jsonText(e, "type");
        if (type != "file" && type != "folder") continue;  // web links
        // The ID comes from Box and not from the name, so an empty name passes here while an empty
        // ID is refused.
        out.push_back(checkedListing(
            fileRecord(jsonText(e, "id"), boxName(e), type == "folder", jsonInt(e, "size"), boxTime(e)), false));
      }
      // The offset is a position in the server's list, so it moves by all that arrived, skipped
      // entries included. With 2500 entries in full pages it goes 1000, 2000, 2500 and stops at
      // total_count. An empty page ends the loop even when the total promises more.
      offset += static_cast<int64_t>(count);
      if (count == 0 || offset >= jsonInt(r.json, "total_count")) break;
      // Offsets only grow, so there is no cursor to repeat; just the page limit applies.
      TRY(guard.follow(""));
    }
    return out;
  }

  base::Result<std::unique_ptr<ReadStream>> ReadFile(const std::string& id) override {
    base::http::ClientRequest req;
    req.url = content() + "files/" + base::http::path_escape(id) + "/content";
    // The request goes out through the base client, so Authorize has to prepare it here first.
    TRY_ASSIGN(auto reply, openContent(http_->base(), http_->Authorize(req), settings_.transport));
    if (reply.status == 302 || reply.status == 303 || reply.status == 307) {
      std::string location = reply.headers.get("Location");
      if (location.empty()) return base::fail("box: download of " + id + ": redirect without a location");
      // The download host gets a pre-authorised address, never the token.
      base::http::ClientRequest next;
      next.url = location;
      // Replaces the first reply. Only one redirect is followed: a second one is not 200 and fails
      // below.
      TRY_ASSIGN(reply, openContent(download_, next, settings_.transport));
    }
    if (reply.status != 200) return base::fail("box: download of " + id + ": HTTP " + std::to_string(reply.status));
    return std::move(reply.stream);
  }

  base::Result<std::vector<DriveResponse>> ListDrives(const std::string& accountID) override {
    return std::vector<DriveResponse>{{"Home", "", accountID, std::string(kProviderBox), false, true}};
  }

 private:
  std::string api() const { return settings_.endpoints.api; }
  std::string content() const { return settings_.endpoints.content; }

  // An HTTP error status still comes back as a reply, so callers must check it; only a failed
  // request ends in an error.
  base::Result<APIReply> get(std::string url) {
    base::http::ClientRequest req;
    req.url = std::move(url);
    return callJSON(*http_, std::move(req));
  }

  base::Result<File> folderInfo(const std::string& id) {
    TRY_ASSIGN(auto r,
               get(api() + "folders/" + base::http::path_escape(id) + "?" + queryString({{"fields", kBoxFields}})));
    if (r.status != 200) return base::fail("box: folder " + id + ": HTTP " + std::to_string(r.status));
    return fileRecord(id, boxName(r.json), true, jsonInt(r.json, "size"), boxTime(r.json));
  }

  base::Error boxError(const std::string& what, const APIReply& r) const {
    std::string text = "box: " + what + ": HTTP " + std::to_string(r.status);
    // A body that is not JSON leaves r.json null, jsonText gives "" and the text ends at the
    // status. The provider's message goes through Redact before it joins the error.
    if (std::string m = jsonText(r.json, "message"); !m.empty()) text += ": " + http_->Redact(std::move(m));
    return base::Error(std::move(text));
  }

  const ClientSettings settings_;
  std::shared_ptr<OAuthHTTPClient> http_;
  std::shared_ptr<base::http::Client> download_;
};

}  // namespace

std::shared_ptr<OAuthClient> NewBoxClient(const std::string& accessToken, const ClientSettings& settings) {
  return std::make_shared<BoxClient>(accessToken, settings);
}

}  // namespace users::cloud
