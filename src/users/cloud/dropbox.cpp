// Dropbox: RPC calls are POSTs of JSON under /2/; errors come as 409
// {"error_summary"}; downloads name the path in an ASCII argument header.
#include <cstdio>

#include "base/text.h"

#include "users/cloud/clients.h"

namespace users::cloud {

// Works on the finished JSON text: ASCII bytes, with quotes and escapes already in place, are
// copied, so only multi-byte characters need rewriting.
std::string dropboxArgHeader(const std::string& path) {
  base::json::Value arg = base::json::Value::object();
  arg["path"] = path;
  std::string text = base::json::write(arg, {.escape_html = false});
  std::string out;
  // The loop head has no step: each branch moves i by the length of the character it took.
  for (size_t i = 0; i < text.size();) {
    // Unsigned, since a plain char may be negative and would then pass as ASCII below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The writer produced valid UTF-8: decode one code point.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    char buf[16];
    if (cp >= 0x10000) {
      // A surrogate pair carries 20 bits: U+1F600 less 0x10000 is 0xF600, its top ten bits 0x3D
      // give d83d and its low ten bits 0x200 give de00.
      cp -= 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    }
    out += buf;
  }
  return out;
}

namespace {

// Dropbox names its root "" and not "/", so the empty ID stays empty; "Docs/a" becomes "/Docs/a".
std::string dropboxPath(const std::string& id) { return id.empty() ? std::string() : "/" + id; }

std::chrono::system_clock::time_point serverModified(const base::json::Value& e) {
  std::chrono::system_clock::time_point t{};
  if (!parseRFC3339(jsonText(e, "server_modified"), &t)) return {};
  return t;
}

class DropboxClient final : public OAuthClient {
 public:
  DropboxClient(const std::string& token, const ClientSettings& settings)
      : settings_(settings),
        http_(std::make_shared<OAuthHTTPClient>(newProviderHTTPClient(settings.transport), token)) {}

  std::string_view Kind() const override { return "DropboxClient"; }

  base::Result<std::unique_ptr<WriteStream>> CreateFile(const std::string&) override {
    return base::fail(kReadOnlyClient);
  }

  base::Result<UserDetails> GetAccountDetails() override {
    // The route takes no argument, so the body is the JSON text null.
    TRY_ASSIGN(auto r, rpc("users/get_current_account", base::json::Value(nullptr)));
    UserDetails d;
    d.AccountID = jsonText(r, "account_id");
    if (r.contains("name")) d.Name = jsonText(r["name"], "display_name");
    d.Email = jsonText(r, "email");
    d.Country = jsonText(r, "country");
    d.Provider = std::string(kProviderDropbox);
    return d;
  }

  base::Result<File> GetFileMetadata(const std::string& id) override {
    std::string path = dropboxPath(id);
    base::json::Value arg = {{"path", path},
                             {"include_media_info", false},
                             {"include_deleted", false},
                             {"include_has_explicit_shared_members", false}};
    auto r = rpc("files/get_metadata", arg);
    // A failed call is reported under the code for a path that does not exist, with the provider's
    // error kept as the cause.
    if (!r) return base::fail(wrapNotFound(std::move(r.error())));
    std::string tag = jsonText(*r, ".tag");
    if (tag == "file") return fileRecord(path, jsonText(*r, "name"), false, jsonInt(*r, "size"), serverModified(*r));
    if (tag == "folder") return fileRecord(path, jsonText(*r, "name"), true, 0);
    // A reply that is neither file nor folder counts as not there.
    return base::fail(notFound());
  }

  base::Result<std::vector<File>> ListDirectory(const std::string& id) override {
    std::string path = dropboxPath(id);
    base::json::Value arg = {{"path", path},
                             {"recursive", false},
                             {"include_media_info", false},
                             {"include_deleted", false},
                             {"include_has_explicit_shared_members", false},
                             {"include_mounted_folders", true},
                             {"include_non_downloadable_files", true}};
    TRY_ASSIGN(auto page, rpc("files/list_folder", arg));
    // The first page is already here; the first turn of the loop counts it, so first and later
    // pages are treated alike.
    ListingGuard guard("dropbox: the listing of " + base::quote(path), "cursor", settings_.listing);
    std::vector<base::json::Value> entries;
    for (;;) {
      bool listed = page.contains("entries") && page["entries"].is_array();
      // A page without an entries array still counts as a page, so the page limit holds for empty
      // ones too.
      TRY(guard.page(listed ? page["entries"].size() : 0));
      if (listed)
        for (auto& e : page["entries"]) entries.push_back(std::move(e));
      if (!page.contains("has_more") || !page["has_more"].is_boolean() || !page["has_more"].get<bool>()) break;
      std::string cursor = jsonText(page, "cursor");
      TRY(guard.follow(cursor));
      // Overwrites page, which is why its entries were moved out first.
      TRY_ASSIGN(page, rpc("files/list_folder/continue", base::json::Value{{"cursor", cursor}}));
    }
    std::vector<File> out;
    for (const auto& e : entries) {
      std::string tag = jsonText(e, ".tag");
      std::string name = jsonText(e, "name");
      // The ID is built from the folder's path and the name: "/Docs" and "a.txt" give
      // "/Docs/a.txt", the root "" gives "/a.txt". A name such as "x/y" would then point into
      // another folder, so checkedListing is told that the ID comes from the name, and refuses an
      // empty name as well. Other tags are skipped.
      if (tag == "file")
        out.push_back(
            checkedListing(fileRecord(path + "/" + name, name, false, jsonInt(e, "size"), serverModified(e)), true));
      else if (tag == "folder")
        out.push_back(checkedListing(fileRecord(path + "/" + name, name, true, 0), true));
    }
    return out;
  }

  base::Result<std::unique_ptr<ReadStream>> ReadFile(const std::string& id) override {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = settings_.endpoints.content + "files/download";
    req.headers.set("Dropbox-API-Arg", dropboxArgHeader(dropboxPath(id)));
    TRY_ASSIGN(auto reply, openContent(http_->base(), http_->Authorize(req), settings_.transport));
    // errorBody holds at most 4 KiB; a JSON text cut off there does not parse, and the error then
    // gives just the status.
    if (reply.status != 200) return base::fail(dropboxError(reply.status, reply.errorBody));
    return std::move(reply.stream);
  }

  base::Result<std::vector<DriveResponse>> ListDrives(const std::string& accountID) override {
    return std::vector<DriveResponse>{{"Home", "", accountID, std::string(kProviderDropbox), false, true}};
  }

 private:
  base::Result<base::json::Value> rpc(const std::string& route, const base::json::Value& arg) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = settings_.endpoints.api + route;
    req.headers.set("Content-Type", "application/json");
    req.body = base::json::write(arg);
    TRY_ASSIGN(auto r, callJSON(*http_, std::move(req)));
    // Passes the raw body, which dropboxError parses itself, so that failed downloads can use the
    // same function with their errorBody.
    if (!r.ok()) return base::fail(dropboxError(r.status, r.body));
    return std::move(r.json);
  }

  base::Error dropboxError(int status, const std::string& body) const {
    if (auto v = base::json::parse(body); v && v->is_object())
      if (std::string s = jsonText(*v, "error_summary"); !s.empty()) return base::Error(http_->Redact(std::move(s)));
    return base::Error("dropbox: HTTP " + std::to_string(status));
  }

  const ClientSettings settings_;
  std::shared_ptr<OAuthHTTPClient> http_;
};

}  // namespace

std::shared_ptr<OAuthClient> NewDropBoxClient(const std::string& accessToken, const ClientSettings& settings) {
  return std::make_shared<DropboxClient>(accessToken, settings);
}

}  // namespace users::cloud
