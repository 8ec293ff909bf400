// The service groups' operations: paths, refusals and decoding.
#include <set>

#include "base/json_record.h"
#include "base/text.h"
#include "onedrive/client.h"

namespace onedrive {

namespace {

using base::http::path_escape;

// me/drive/items/<item> or me/drives/<drive>/items/<item>.
std::string driveItemPath(const std::string& driveID, const std::string& itemID) {
  // An empty drive ID means the user's default drive: ("", "A1") gives me/drive/items/A1 and
  // ("D1", "A1") gives me/drives/D1/items/A1. Both IDs are escaped so that a slash or question
  // mark inside one cannot change the path. An empty item ID is not refused here; callers such as
  // Move check it first.
  if (driveID.empty()) return "me/drive/items/" + path_escape(itemID);
  return "me/drives/" + path_escape(driveID) + "/items/" + path_escape(itemID);
}

// Escapes text for an OData string literal, where a quote is written twice: Bob's becomes Bob''s.
// A single quote would end the q='...' argument of the searches early.
std::string doubledQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// The result has to be kept in a local, as the callers do with b, because NewRequest takes the
// body by pointer.
template <class T>
base::json::Value body(const T& record) {
  return base::json::encode(record);
}

// Shared by the item and the permission Delete, which both refuse an empty item ID.
constexpr const char* kEmptyItemToDelete = "Please provide the Item ID of the item to be deleted.";
constexpr const char* kEmptyDestination =
    "Please provide the destination, i.e. the ID of the new parent folder for the item.";

}  // namespace

// The pattern of most operations here: NewRequest builds, TRY_ASSIGN returns its error at once,
// and DoInto sends and decodes. The request is moved into DoInto and must not be used afterwards.
base::Result<User> UserService::GetCurrentUserDetails(const base::Context& ctx) {
  TRY_ASSIGN(auto req, c_->NewRequest("GET", "me"));
  return c_->DoInto<User>(ctx, std::move(req));
}

base::Result<OneDriveDrivesResponse> DrivesService::List(const base::Context& ctx) {
  TRY_ASSIGN(auto req, c_->NewRequest("GET", "me/drives"));
  return c_->DoInto<OneDriveDrivesResponse>(ctx, std::move(req));
}

base::Result<Drive> DrivesService::Get(const base::Context& ctx, const std::string& driveID) {
  // Copy depends on the empty ID reaching me/drive to learn the default drive's ID.
  TRY_ASSIGN(auto req, c_->NewRequest("GET", driveID.empty() ? "me/drive" : "me/drives/" + path_escape(driveID)));
  return c_->DoInto<Drive>(ctx, std::move(req));
}

base::Result<DriveItem> DriveItemsService::Get(const base::Context& ctx, const std::string& itemID) {
  // Refused before anything is sent, since an empty ID would leave the path me/drive/items/, which
  // names no item.
  if (itemID.empty()) return base::fail("Please provide the Item ID of the item.");
  TRY_ASSIGN(auto req, c_->NewRequest("GET", "me/drive/items/" + path_escape(itemID)));
  return c_->DoInto<DriveItem>(ctx, std::move(req));
}

// Shared by List and ListAll so that both start from the same address. It only builds the request;
// the root needs its own path because it is addressed without an ID.
base::Result<base::http::ClientRequest> DriveItemsService::listRequest(const std::string& folderID) const {
  std::string path =
      folderID.empty() ? std::string("me/drive/root/children") : "me/drive/items/" + path_escape(folderID) + "/children";
  return c_->NewRequest("GET", path);
}

// Gives a single page; a non-empty NextLink in the result tells the caller that more entries
// exist.
base::Result<OneDriveDriveItemsResponse> DriveItemsService::List(const base::Context& ctx,
                                                                 const std::string& folderID) {
  TRY_ASSIGN(auto req, listRequest(folderID));
  return c_->DoInto<OneDriveDriveItemsResponse>(ctx, std::move(req));
}

// Fetches pages in a loop until one has no next link, gathering the items in the order received.
// Any failure, including a limit passed on a late page, returns the error alone and drops the
// items gathered so far.
base::Result<std::vector<DriveItem>> DriveItemsService::ListAll(const base::Context& ctx,
                                                                const std::string& folderID,
                                                                const ListLimits& limits) {
  TRY_ASSIGN(auto first, listRequest(folderID));
  // The address must be taken here, before first is moved into DoInto on the next step.
  std::set<std::string> links{first.url};  // the pages had, the first one's own address among them
  TRY_ASSIGN(auto page, c_->DoInto<OneDriveDriveItemsResponse>(ctx, std::move(first)));
  std::vector<DriveItem> items;
  std::string what = "onedrive: the listing of " + base::quote(folderID);
  // pages counts the pages already fetched, including the one now held, so it starts at 1.
  for (size_t pages = 1;; ++pages) {
    // Checked before appending, so items never grows past the limit. Reaching it exactly is
    // allowed: with a limit of 250 and 200 held, a page of 50 passes and one of 51 fails.
    if (items.size() + page.DriveItems.size() > limits.entries)
      return base::fail(what + " runs past " + std::to_string(limits.entries) + " entries");
    for (auto& item : page.DriveItems) items.push_back(std::move(item));
    // Tested ahead of the page limit, so a listing that ends on exactly the last permitted page
    // still succeeds.
    if (page.NextLink.empty()) return items;
    // The next page is fetched with the account's token, so it must stay on
    // the service root.
    if (!page.NextLink.starts_with(c_->BaseURL()))
      return base::fail("onedrive: next page " + base::quote(page.NextLink) + " is not on the service root");
    // With a limit of 2, a link on page 1 is followed, since 1 is below 2, but a link on page 2
    // fails before a third request.
    if (pages >= limits.pages) return base::fail(what + " runs past " + std::to_string(limits.pages) + " pages");
    TRY_ASSIGN(auto req, c_->NewRequest("GET", page.NextLink));
    // insert reports false for an address already in the set, which catches loops of any length,
    // including one back to the first page. The built request's URL is compared rather than the
    // raw link, so it has the same form as first.url. This comes before sending, so a repeated
    // page is not fetched again.
    if (!links.insert(req.url).second) return base::fail(what + " repeats its next link");
    // Assigns to the existing page, whose items were moved out above; the next round works on the
    // new one.
    TRY_ASSIGN(page, c_->DoInto<OneDriveDriveItemsResponse>(ctx, std::move(req)));
  }
}

base::Result<OneDriveDriveItemsResponse> DriveItemsService::ListSpecial(const base::Context& ctx,
                                                                        DriveSpecialFolder folder) {
  TRY_ASSIGN(auto req, c_->NewRequest("GET", "me/drive/special/" + path_escape(ToString(folder)) + "/children"));
  return c_->DoInto<OneDriveDriveItemsResponse>(ctx, std::move(req));
}

// Takes the name as text, unlike ListSpecial, so folders without a DriveSpecialFolder enumerator
// can be asked for too.
base::Result<DriveItem> DriveItemsService::GetSpecial(const base::Context& ctx, const std::string& folderName) {
  if (folderName.empty()) return base::fail("Please specify which special folder to use.");
  TRY_ASSIGN(auto req, c_->NewRequest("GET", "me/drive/special/" + path_escape(folderName)));
  return c_->DoInto<DriveItem>(ctx, std::move(req));
}

base::Result<DriveItem> DriveItemsService::CreateNewFolder(const base::Context& ctx, const std::string& driveID,
                                                           const std::string& parentID, const std::string& name) {
  if (name.empty()) return base::fail("Please provide the folder name.");
  // With "rename" the service may store the folder under another name when this one is taken, so
  // callers should read Name from the returned item.
  auto b = body(NewFolderCreationRequest{name, {}, "rename"});
  // An empty parent becomes the alias "root", which stands in an item ID's place: with no drive
  // given the path is me/drive/items/root/children.
  TRY_ASSIGN(auto req, c_->NewRequest("POST", driveItemPath(driveID, parentID.empty() ? "root" : parentID) +
                                                  "/children",
                                      &b));
  return c_->DoInto<DriveItem>(ctx, std::move(req));
}

base::Status DriveItemsService::Delete(const base::Context& ctx, const std::string& driveID,
                                       const std::string& itemID) {
  if (itemID.empty()) return base::fail(kEmptyItemToDelete);
  TRY_ASSIGN(auto req, c_->NewRequest("DELETE", driveItemPath(driveID, itemID)));
  // The null target means that success or failure is the whole result.
  return c_->Do(&ctx, std::move(req), false, nullptr);
}

base::Result<MoveItemResponse> DriveItemsService::Move(const base::Context& ctx, const std::string& driveID,
                                                       const std::string& itemID, const std::string& newParentID) {
  if (itemID.empty()) return base::fail("Please provide the Item ID of the item to be moved.");
  if (newParentID.empty()) return base::fail(kEmptyDestination);
  // Only the new parent's ID is filled in; Path and DriveId stay empty, as no destination drive is
  // taken.
  auto b = body(MoveItemRequest{ParentReference{newParentID, "", ""}});
  TRY_ASSIGN(auto req, c_->NewRequest("PATCH", driveItemPath(driveID, itemID), &b));
  return c_->DoInto<MoveItemResponse>(ctx, std::move(req));
}

base::Result<RenameItemResponse> DriveItemsService::Rename(const base::Context& ctx, const std::string& driveID,
                                                           const std::string& itemID, const std::string& newName) {
  if (itemID.empty()) return base::fail("Please provide the Item ID of the item.");
  if (newName.empty()) return base::fail("Please provide a new name for the item.");
  auto b = body(RenameItemRequest{newName});
  TRY_ASSIGN(auto req, c_->NewRequest("PATCH", driveItemPath(driveID, itemID), &b));
  return c_->DoInto<RenameItemResponse>(ctx, std::move(req));
}

base::Result<CopyItemResponse> DriveItemsService::Copy(const base::Context& ctx, const std::string& driveID,
                                                       const std::string& itemID,
                                                       const std::string& destinationDriveID,
                                                       const std::string& destinationParentID,
                                                       const std::string& newName) {
  // All three arguments are checked before the drive lookup below, so a bad call costs no request.
  if (itemID.empty()) return base::fail("Please provide the Item ID of the item to be copied.");
  if (destinationParentID.empty()) return base::fail(kEmptyDestination);
  if (newName.empty())
    return base::fail(
        "Please provide the name of the new item after the copy is done. OneDrive will reject item name which "
        "already exists in destination.");
  std::string destination = destinationDriveID;
  // The parent reference is to name its drive, so an empty one is looked up first. This adds a
  // round trip, and if it fails the copy is not requested.
  if (destination.empty()) {
    TRY_ASSIGN(auto drive, c_->Drives.Get(ctx, ""));
    destination = drive.Id;
  }
  auto b = body(CopyItemRequest{newName, ParentReference{destinationParentID, "", destination}});
  TRY_ASSIGN(auto req, c_->NewRequest("POST", driveItemPath(driveID, itemID) + "/copy", &b));
  return c_->DoInto<CopyItemResponse>(ctx, std::move(req));
}

base::Result<std::string> DriveItemsService::DownloadItem(const base::Context& ctx, const DriveItem& given) {
  // A copy, because the caller's item is const and may have to be replaced by a fresh one.
  DriveItem item = given;
  if (item.DownloadURL.empty()) {
    // An item with neither a download URL nor an ID ends here, as Get refuses the empty ID.
    TRY_ASSIGN(item, Get(ctx, item.Id));
  }
  base::http::ClientRequest req;
  req.url = item.DownloadURL;
  // Set by hand because this request goes straight to Send, without Do, which is otherwise given
  // the context.
  req.context = ctx;
  // Download URLs are pre-authorised and may lie on another host: the
  // account's token is not sent there.
  TRY_ASSIGN(auto resp, c_->plainHTTP().Send(req));
  // Only 200 counts as success; any other status, even another 2xx, becomes an error. The whole
  // content is held in memory as one string.
  if (resp.status == 200) return std::move(resp.body);
  // A Graph error body gives the clearest message, so it is tried first. A body that is not JSON,
  // or has no "error" member, falls through to the status line below.
  if (auto doc = base::json::parse(resp.body); doc) {
    ErrorResponse er;
    if (base::json::decode(*doc, er) && er.error)
      return base::fail(c_->http().Redact(er.error->Code + ": " + er.error->Message));
  }
  // Gives, for example, "404 Not Found: " and the body. Redaction goes through the account's
  // client although the plain one sent the request, because Redact also covers the secrets its own
  // client sends.
  return base::fail(std::to_string(resp.status) + " " + std::string(base::http::status_text(resp.status)) + ": " +
                    c_->http().Redact(resp.body));
}

base::Result<OneDriveDriveSearchResponse> DriveSearchService::Search(const base::Context& ctx,
                                                                     const std::string& text) {
  // The text it's gives root/search(q='it''s').
  TRY_ASSIGN(auto req, c_->NewRequest("GET", "me/drive/root/search(q='" + doubledQuotes(text) + "')"));
  return c_->DoInto<OneDriveDriveSearchResponse>(ctx, std::move(req));
}

base::Result<OneDriveDriveSearchResponse> DriveSearchService::SearchAll(const base::Context& ctx,
                                                                        const std::string& text) {
  // Addresses the drive itself instead of its root folder, so Graph may also return items shared
  // with the user, which Search does not cover.
  TRY_ASSIGN(auto req, c_->NewRequest("GET", "me/drive/search(q='" + doubledQuotes(text) + "')"));
  return c_->DoInto<OneDriveDriveSearchResponse>(ctx, std::move(req));
}

// Asks once for the job's state; waiting for the end means calling it again.
base::Result<OneDriveAsyncJobMonitorResponse> DriveAsyncJobService::Monitor(const base::Context& ctx,
                                                                            const std::string& monitorURL) {
  TRY_ASSIGN(auto req, c_->NewRequestToOneDrive("GET", monitorURL));
  // The only call here that sets DoInto's plain flag, and the only one whose request is built by
  // NewRequestToOneDrive.
  return c_->DoInto<OneDriveAsyncJobMonitorResponse>(ctx, std::move(req), true);
}

base::Result<Permission> PermissionService::CreateShareLink(const base::Context& ctx, const std::string& itemID,
                                                            ShareLinkType type, ShareLinkScope scope) {
  // The enums are turned into their wire texts here; the link itself comes back in the Link member
  // of the returned permission.
  auto b = body(CreateShareLinkRequest{ToString(type), ToString(scope)});
  TRY_ASSIGN(auto req, c_->NewRequest("POST", "me/drive/items/" + path_escape(itemID) + "/createLink", &b));
  return c_->DoInto<Permission>(ctx, std::move(req));
}

base::Result<std::vector<Permission>> PermissionService::List(const base::Context& ctx, const std::string& itemID) {
  TRY_ASSIGN(auto req, c_->NewRequest("GET", "me/drive/items/" + path_escape(itemID) + "/permissions"));
  TRY_ASSIGN(auto resp, c_->DoInto<ListPermissionsResponse>(ctx, std::move(req)));
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the vector would be copied.
  return std::move(resp.Permissions);
}

base::Status PermissionService::Delete(const base::Context& ctx, const std::string& driveID,
                                       const std::string& itemID, const std::string& permissionID) {
  if (itemID.empty()) return base::fail(kEmptyItemToDelete);
  // A permission is addressed beneath its item, so the path extends the item's path, with the
  // permission ID escaped as its own segment.
  TRY_ASSIGN(auto req, c_->NewRequest("DELETE", driveItemPath(driveID, itemID) + "/permissions/" +
                                                    path_escape(permissionID)));
  // Receives the reply and is discarded. Passing it gives Do a target, unlike the null one in
  // DriveItemsService::Delete.
  base::json::Value dropped;
  return c_->Do(&ctx, std::move(req), false, &dropped);
}

}  // namespace onedrive
