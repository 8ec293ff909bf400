// Google Drive, API version 3: file requests on every drive the account
// sees; native documents are exported.
#include <re2/re2.h>

#include <set>

#include "agentcore/logger/logger.h"
#include "base/http.h"
#include "base/text.h"
#include "users/cloud/clients.h"

namespace users::cloud {

// Turns the id into a quoted literal of the Drive query language, with a backslash before each
// backslash or single quote so that neither ends the literal early: the id it's gives 'it\'s' in
// parents and trashed = false. An empty id gives a query with no parent condition, which
// ListDirectory has to narrow to the top level afterwards.
std::string googleChildrenQuery(const std::string& id) {
  if (id.empty()) return "trashed = false";
  std::string quoted;
  for (char c : id) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return "'" + quoted + "' in parents and trashed = false";
}

namespace {

constexpr const char* kFolderType = "application/vnd.google-apps.folder";

struct ExportType {
  const char* google;
  const char* exported;
  const char* suffix;
};
// Read by both getFileExt and fileRequiresExport, so the suffix put on a listed name fits the
// format ReadFile asks for: a spreadsheet is listed with .xlsx and exported as the matching
// spreadsheetml type. Both loops stop at the first match, so a google type belongs here once.
constexpr ExportType kExports[] = {
    {"application/vnd.google-apps.document",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.google-apps.spreadsheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     ".xlsx"},
    {"application/vnd.google-apps.presentation",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.google-apps.drawing", "application/pdf", ".pdf"},
};

bool isNative(const std::string& mimeType) {
  static const RE2 pattern("application/vnd.google-apps*");
  return RE2::PartialMatch(mimeType, pattern);
}

std::string getFileExt(const std::string& mimeType) {
  for (const auto& e : kExports)
    if (mimeType == e.google) return e.suffix;
  return {};
}

// Exactly three fraction digits and a literal "Z".
std::chrono::system_clock::time_point modifiedTime(const std::string& text) {
  std::chrono::system_clock::time_point t{};
  // The size test comes first because the indexing after it relies on it. 2024-05-01T10:20:30.123Z
  // has 24 characters, the dot at index 19 and the Z at 23; the same time without its fraction is
  // turned down.
  bool shape = text.size() == 24 && text[19] == '.' && text[23] == 'Z' && std::isdigit((unsigned char)text[20]) &&
               std::isdigit((unsigned char)text[21]) && std::isdigit((unsigned char)text[22]);
  // An odd text does not fail the entry: it is logged and the caller gets the epoch, the default
  // time_point.
  if (!shape || !parseRFC3339(text, &t)) {
    agentcore::logger::GetLogger().Error("could not parse modified time");
    return {};
  }
  return t;
}

// Drive writes 64-bit integers as JSON strings, so the text is tried first and jsonInt is the
// fallback when there is none. The number must use up the whole text: "2048" gives 2048, while
// "20x" stops at the x and gives 0.
int64_t decimalSize(const base::json::Value& f) {
  std::string s = jsonText(f, "size");
  if (s.empty()) return jsonInt(f, "size");
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  return end && *end == '\0' ? v : 0;
}

// JSON calls go through get and content through openContent, both over the one transport that
// http_ holds. Errors from a request about a given id pass through wrapNotFound, whether Drive or
// the connection caused them.
class GoogleClient final : public OAuthClient {
 public:
  GoogleClient(const std::string& token, const ClientSettings& settings)
      : settings_(settings),
        http_(std::make_shared<OAuthHTTPClient>(newProviderHTTPClient(settings.transport), token)) {}

  std::string_view Kind() const override { return "GoogleClient"; }

  base::Result<std::unique_ptr<WriteStream>> CreateFile(const std::string&) override {
    return base::fail(kReadOnlyClient);
  }

  base::Result<UserDetails> GetAccountDetails() override {
    // Drive refuses an about request that has no fields parameter, so the wanted part has to be
    // named.
    TRY_ASSIGN(auto r, get(settings_.endpoints.api + "about?" + queryString({{"fields", "user"}})));
    const base::json::Value user = r.contains("user") ? r["user"] : base::json::Value::object();
    UserDetails d;
    d.AccountID = jsonText(user, "emailAddress");
    d.Name = jsonText(user, "displayName");
    d.Email = d.AccountID;
    d.Provider = std::string(kProviderGoogleDrive);
    return d;
  }

  base::Result<File> GetFileMetadata(const std::string& id) override {
    // Without supportsAllDrives, Drive answers "not found" for an item on a shared drive.
    auto r = get(fileURL(id, {{"fields", "id, name, mimeType, size, modifiedTime"}, {"supportsAllDrives", "true"}}));
    if (!r) return base::fail(wrapNotFound(std::move(r.error())));
    return fileRecord(id, jsonText(*r, "name"), jsonText(*r, "mimeType") == kFolderType, decimalSize(*r),
                      modifiedTime(jsonText(*r, "modifiedTime")));
  }

  base::Result<std::vector<File>> ListDirectory(const std::string& id) override {
    auto listed = listFiles(googleChildrenQuery(id), id);
    if (!listed) return base::fail(wrapNotFound(std::move(listed.error())));
    std::vector<base::json::Value> files = std::move(*listed);
    // Has to see the complete listing, and the raw JSON at that, since it works from the parents
    // field, which is not passed on to fileRecord.
    if (id.empty()) files = topLevelFiles(std::move(files));
    std::vector<File> out;
    out.reserve(files.size());
    for (const auto& f : files) {
      std::string mime = jsonText(f, "mimeType");
      out.push_back(checkedListing(fileRecord(jsonText(f, "id"), jsonText(f, "name") + getFileExt(mime),
                                              mime == kFolderType, decimalSize(f),
                                              modifiedTime(jsonText(f, "modifiedTime"))),
                                   false));
    }
    return out;
  }

  base::Result<std::unique_ptr<ReadStream>> ReadFile(const std::string& given) override {
    std::string exportType = fileRequiresExport(given);
    std::string id = given;
    for (char& c : id)
      if (c == '/') c = '\\';
    base::http::ClientRequest req;
    if (!exportType.empty()) {
      req.url = settings_.endpoints.content + "files/" + base::http::path_escape(id) + "/export?" +
                queryString({{"mimeType", exportType}});
    } else {
      req.url = settings_.endpoints.content + "files/" + base::http::path_escape(id) + "?" +
                queryString({{"alt", "media"}, {"supportsAllDrives", "true"}});
    }
    // openContent is given the bare transport, which does not know the token, so the header is
    // added here by hand.
    auto reply = openContent(http_->base(), http_->Authorize(req), settings_.transport);
    if (!reply) return base::fail(wrapNotFound(std::move(reply.error())));
    if (reply->status != 200) return base::fail(wrapNotFound(googleError(reply->status, reply->errorBody)));
    return std::move(reply->stream);
  }

  base::Result<std::vector<DriveResponse>> ListDrives(const std::string& accountID) override {
    return std::vector<DriveResponse>{{"My Drive", "", accountID, std::string(kProviderGoogleDrive), false, true}};
  }

 private:
  std::string fileURL(const std::string& id, const std::vector<std::pair<std::string, std::string>>& params) const {
    return settings_.endpoints.api + "files/" + base::http::path_escape(id) + "?" + queryString(params);
  }

  // A reply with a failing status becomes a googleError built from its body. Nothing is wrapped
  // here; callers that ask about an id apply wrapNotFound themselves.
  base::Result<base::json::Value> get(std::string url) {
    base::http::ClientRequest req;
    req.url = std::move(url);
    TRY_ASSIGN(auto r, callJSON(*http_, std::move(req)));
    if (!r.ok()) return base::fail(googleError(r.status, r.body));
    return std::move(r.json);
  }

  // folder names the listing in its errors.
  base::Result<std::vector<base::json::Value>> listFiles(const std::string& query, const std::string& folder) {
    // Drive returns just the fields named, so without nextPageToken among them the loop would end
    // after the first page, and without parents topLevelFiles could not tell what is nested.
    // Searching allDrives requires both of the flags that follow it.
    std::vector<std::pair<std::string, std::string>> params = {
        {"q", query},
        {"fields", "nextPageToken, files(id, name, mimeType, size, modifiedTime, parents)"},
        {"corpora", "allDrives"},
        {"includeItemsFromAllDrives", "true"},
        {"supportsAllDrives", "true"},
        {"pageSize", "1000"}};
    std::vector<base::json::Value> out;
    ListingGuard guard("googledrive: the listing of " + base::quote(folder), "page token", settings_.listing);
    for (;;) {
      TRY_ASSIGN(auto page, get(settings_.endpoints.api + "files?" + queryString(params)));
      bool listed = page.contains("files") && page["files"].is_array();
      TRY(guard.page(listed ? page["files"].size() : 0));
      if (listed)
        for (auto& f : page["files"]) out.push_back(std::move(f));
      std::string next = jsonText(page, "nextPageToken");
      if (next.empty()) break;
      // An error from the guard discards the pages read so far, so a caller gets the whole listing
      // or a failure, not a part of it.
      TRY(guard.follow(next));
      // The token has to stay the last parameter: the first one received is appended, later ones
      // overwrite it in place, and each request carries one token at most.
      if (params.back().first == "pageToken") params.back().second = next;
      else params.push_back({"pageToken", next});
    }
    return out;
  }

  // Keeps the entries that have no parent within the listing itself. With folder A under an
  // unlisted root and file B under A, A stays and B is dropped because A's id is in the set. An
  // entry without a parents array stays too.
  static std::vector<base::json::Value> topLevelFiles(std::vector<base::json::Value> files) {
    std::set<std::string> ids;
    // The ids are complete before the first entry is judged, so a child listed ahead of its folder
    // is still recognised.
    for (const auto& f : files) ids.insert(jsonText(f, "id"));
    std::vector<base::json::Value> out;
    for (auto& f : files) {
      bool nested = false;
      if (f.contains("parents") && f["parents"].is_array())
        for (const auto& p : f["parents"])
          if (p.is_string() && ids.count(p.get<std::string>())) nested = true;
      if (!nested) out.push_back(std::move(f));
    }
    return out;
  }

  base::Result<std::string> getFileMimeType(const std::string& id) {
    auto r = get(fileURL(id, {{"fields", "mimeType"}, {"supportsAllDrives", "true"}}));
    if (!r) return base::fail(wrapNotFound(std::move(r.error())));
    return jsonText(*r, "mimeType");
  }

  // The export type, or "" when the entry is downloaded as it is.
  std::string fileRequiresExport(const std::string& id) {
    auto mime = getFileMimeType(id);
    std::string type = mime ? *mime : std::string();
    if (!isNative(type)) return {};
    for (const auto& e : kExports)
      if (type == e.google) return e.exported;
    return "application/pdf";
  }

  base::Error googleError(int status, const std::string& body) const {
    std::string text = "googleapi: Error " + std::to_string(status);
    // A body that is not a JSON object holding an error object leaves just the status in the text.
    // Otherwise its message is added, redacted because it is outside text that could repeat the
    // token.
    if (auto v = base::json::parse(body); v && v->is_object() && v->contains("error") && (*v)["error"].is_object())
      if (std::string m = jsonText((*v)["error"], "message"); !m.empty()) text += ": " + http_->Redact(std::move(m));
    return base::Error(std::move(text));
  }

  const ClientSettings settings_;
  std::shared_ptr<OAuthHTTPClient> http_;
};

}  // namespace

base::Result<std::shared_ptr<OAuthClient>> NewGoogleClient(const std::string& accessToken,
                                                           const ClientSettings& settings) {
  if (settings.endpoints.api.empty() || settings.endpoints.content.empty())
    return base::fail("googledrive: no API address configured");
  return std::shared_ptr<OAuthClient>(std::make_shared<GoogleClient>(accessToken, settings));
}

}  // namespace users::cloud
