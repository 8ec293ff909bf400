// The Graph API's wire records, as this client reads and writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace onedrive {

// Plain structs that stand for the JSON the service group operations exchange with Graph.
// ZR_JSON_FIELDS ties a member to its wire key, which often differs from the member's name. An
// operation encodes a request record into a body, while Client::DoInto value-initialises a reply
// record and decodes into it. Two types, Facet and UploadSessionUploadResponse, declare their own
// json_encode and json_decode instead of using the macro.
struct User {
  std::string Id;           // "id"
  std::string DisplayName;  // "displayName"
  std::string Email;        // "mail"
};
ZR_JSON_FIELDS(User, ZR_FIELD(Id, "id"), ZR_FIELD(DisplayName, "displayName"), ZR_FIELD(Email, "mail"))

struct Owner {
  User user;
};
ZR_JSON_FIELDS(Owner, ZR_FIELD(user, "user"))

struct DriveQuota {
  // These need 64 bits: a drive of 1 TiB is 1,099,511,627,776 bytes, far past what an int32_t
  // holds.
  int64_t Used = 0, Deleted = 0, Remaining = 0, Total = 0;
  std::string State;
};
ZR_JSON_FIELDS(DriveQuota, ZR_FIELD(Used, "used"), ZR_FIELD(Deleted, "deleted"), ZR_FIELD(Remaining, "remaining"),
               ZR_FIELD(Total, "total"), ZR_FIELD(State, "state"))

struct Drive {
  std::string Id;
  std::string DriveType;
  // Optional, so that a drive without these members is distinct from one with an empty owner or a
  // quota of zeros. Test before dereferencing.
  std::optional<Owner> owner;
  std::optional<DriveQuota> Quota;
};
ZR_JSON_FIELDS(Drive, ZR_FIELD(Id, "id"), ZR_FIELD(DriveType, "driveType"), ZR_FIELD(owner, "owner"),
               ZR_FIELD(Quota, "quota"))

struct OneDriveDrivesResponse {
  std::string ODataContext;
  // Graph puts the elements of a collection under "value", whatever their type, so the key gives
  // no hint of Drives.
  std::vector<Drive> Drives;
};
ZR_JSON_FIELDS(OneDriveDrivesResponse, ZR_FIELD(ODataContext, "@odata.context"), ZR_FIELD(Drives, "value"))

struct DriveItemFile {
  std::string MimeType;
};
ZR_JSON_FIELDS(DriveItemFile, ZR_FIELD(MimeType, "mimeType"))

struct DriveItemFolder {
  // Zero also stands for an empty folder, so test DriveItem::Folder for presence, not this count,
  // to tell whether an item is a folder.
  int32_t ChildCount = 0;
};
ZR_JSON_FIELDS(DriveItemFolder, ZR_FIELD(ChildCount, "childCount"))

struct OneDriveAudio {
  std::string Title, Album, AlbumArtist;
  int64_t Duration = 0;
};
ZR_JSON_FIELDS(OneDriveAudio, ZR_FIELD(Title, "title"), ZR_FIELD(Album, "album"),
               ZR_FIELD(AlbumArtist, "albumArtist"), ZR_FIELD(Duration, "duration"))

struct OneDriveVideo {
  int64_t Duration = 0;
  double Height = 0, Width = 0;
};
ZR_JSON_FIELDS(OneDriveVideo, ZR_FIELD(Duration, "duration"), ZR_FIELD(Height, "height"), ZR_FIELD(Width, "width"))

struct OneDriveImage {
  double Height = 0, Width = 0;
};
ZR_JSON_FIELDS(OneDriveImage, ZR_FIELD(Height, "height"), ZR_FIELD(Width, "width"))

struct OneDrivePhoto {
  std::string CameraMake, CameraModel;
};
ZR_JSON_FIELDS(OneDrivePhoto, ZR_FIELD(CameraMake, "cameraMake"), ZR_FIELD(CameraModel, "cameraModel"))

// Facets are absent when the service leaves them out.
struct DriveItem {
  std::string Name;
  std::string Id;
  // May be empty, in which case DownloadItem fetches the item again by Id to obtain it.
  std::string DownloadURL;
  std::string Description;
  // Zero is both the default and the size of an empty file, so it does not show that the service
  // sent a size.
  int64_t Size = 0;
  std::string WebURL;
  std::optional<OneDriveAudio> Audio;
  std::optional<OneDriveVideo> Video;
  std::optional<OneDriveImage> Image;
  std::optional<OneDrivePhoto> Photo;
  // File and Folder tell the kind of item by being present, even when their own members hold
  // defaults.
  std::optional<DriveItemFile> File;
  std::optional<DriveItemFolder> Folder;
};
ZR_JSON_FIELDS(DriveItem, ZR_FIELD(Name, "name"), ZR_FIELD(Id, "id"),
               ZR_FIELD(DownloadURL, "@microsoft.graph.downloadUrl"), ZR_FIELD(Description, "description"),
               ZR_FIELD(Size, "size"), ZR_FIELD(WebURL, "webUrl"), ZR_FIELD(Audio, "audio"), ZR_FIELD(Video, "video"),
               ZR_FIELD(Image, "image"), ZR_FIELD(Photo, "photo"), ZR_FIELD(File, "file"), ZR_FIELD(Folder, "folder"))

struct OneDriveDriveItemsResponse {
  std::string ODataContext;
  // ListAll does not rely on this count; it adds up the entries it has received.
  int64_t Count = 0;
  std::vector<DriveItem> DriveItems;
  std::string NextLink;  // "@odata.nextLink": the next page, absent on the last
};
ZR_JSON_FIELDS(OneDriveDriveItemsResponse, ZR_FIELD(ODataContext, "@odata.context"), ZR_FIELD(Count, "@odata.count"),
               ZR_FIELD(DriveItems, "value"), ZR_FIELD(NextLink, "@odata.nextLink", base::json::kOmitEmpty))

struct InnerError {
  std::string Date, RequestId, ClientRequestId;
};
ZR_JSON_FIELDS(InnerError, ZR_FIELD(Date, "date"), ZR_FIELD(RequestId, "request-id"),
               ZR_FIELD(ClientRequestId, "client-request-id"))

struct Error {
  // DownloadItem reports these as Code, a colon and a space, then Message.
  std::string Code, Message, LocalizedMessage;
  std::optional<InnerError> Inner;
};
ZR_JSON_FIELDS(Error, ZR_FIELD(Code, "code"), ZR_FIELD(Message, "message"),
               ZR_FIELD(LocalizedMessage, "localizedMessage"), ZR_FIELD(Inner, "innerError"))

struct ErrorResponse {
  // Optional because a reply can be valid JSON and yet hold no "error" member; DownloadItem falls
  // back to the raw body then.
  std::optional<Error> error;
};
ZR_JSON_FIELDS(ErrorResponse, ZR_FIELD(error, "error"))

// ---- records of the operations beyond what the account client uses ----

struct ParentReference {
  // Move and Copy initialise this record by position, for example {parent, "", drive}. All three
  // members are strings, so a changed order would still compile and send the IDs under the wrong
  // keys.
  std::string Id, Path, DriveId;
};
ZR_JSON_FIELDS(ParentReference, ZR_FIELD(Id, "id"), ZR_FIELD(Path, "path"), ZR_FIELD(DriveId, "driveId"))

struct MoveItemRequest {
  ParentReference Parent;
};
ZR_JSON_FIELDS(MoveItemRequest, ZR_FIELD(Parent, "parentReference"))

struct MoveItemResponse {
  std::string Id, Name;
  ParentReference Parent;
};
ZR_JSON_FIELDS(MoveItemResponse, ZR_FIELD(Id, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Parent, "parentReference"))

// An empty object on the wire.
struct Facet {};
// Facet has no members to list, so the encoding is written by hand. It makes
// NewFolderCreationRequest carry "folder": {}, which is how Graph is told that the new item is a
// folder.
inline base::json::Value json_encode(const Facet&) { return base::json::Value::object(); }
// Accepts a value of any shape and keeps nothing of it, so a "file" object with members of its own
// does not make a rename reply fail.
inline base::Status json_decode(const base::json::Value&, Facet&) { return {}; }

// Holds just the new name: a PATCH changes the members it carries and leaves the rest of the item
// as it was.
struct RenameItemRequest {
  std::string Name;
};
ZR_JSON_FIELDS(RenameItemRequest, ZR_FIELD(Name, "name"))

struct RenameItemResponse {
  std::string Id, Name;
  // Not optional and without content, so it cannot tell whether the renamed item is a file.
  Facet File;
};
ZR_JSON_FIELDS(RenameItemResponse, ZR_FIELD(Id, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(File, "file"))

struct CopyItemRequest {
  // Copy fills this record by position, name first and parent second.
  std::string Name;
  ParentReference Parent;
};
ZR_JSON_FIELDS(CopyItemRequest, ZR_FIELD(Name, "name"), ZR_FIELD(Parent, "parentReference"))

struct CopyItemResponse {
  std::string Location;
};
ZR_JSON_FIELDS(CopyItemResponse, ZR_FIELD(Location, "location"))

struct NewFolderCreationRequest {
  std::string Name;
  Facet Folder;
  // What the service does when the name is taken. CreateNewFolder sends "rename", so the service
  // picks a free name instead of failing.
  std::string ConflictBehavior;
};
ZR_JSON_FIELDS(NewFolderCreationRequest, ZR_FIELD(Name, "name"), ZR_FIELD(Folder, "folder"),
               ZR_FIELD(ConflictBehavior, "@microsoft.graph.conflictBehavior"))

struct NewUploadSessionCreationRequest {
  std::string ConflictBehavior;
};
// Unlike in the folder request, an empty behaviour is left out here, so the service applies its
// own default.
ZR_JSON_FIELDS(NewUploadSessionCreationRequest,
               ZR_FIELD(ConflictBehavior, "@microsoft.graph.conflictBehavior", base::json::kOmitEmpty))

struct UploadSessionCreationBody {
  NewUploadSessionCreationRequest Item;
  bool DeferCommit = false;
};
ZR_JSON_FIELDS(UploadSessionCreationBody, ZR_FIELD(Item, "item"), ZR_FIELD(DeferCommit, "deferCommit"))

struct NewUploadSessionCreationResponse {
  std::string UploadURL, ExpirationDateTime;
};
ZR_JSON_FIELDS(NewUploadSessionCreationResponse, ZR_FIELD(UploadURL, "uploadUrl"),
               ZR_FIELD(ExpirationDateTime, "expirationDateTime"))

// The item's members stand at the same level as the session's.
struct UploadSessionUploadResponse {
  // Deliberately without ZR_JSON_FIELDS: a field entry for Item would look for the item under a
  // key of its own, while its members lie beside these two.
  std::string ExpirationDateTime;
  std::vector<std::string> NextExpectedRanges;
  DriveItem Item;
};
// The session's own members alone, in a form the macro can map. A change to these members must be
// made in UploadSessionUploadResponse too.
struct UploadSessionFields {
  std::string ExpirationDateTime;
  std::vector<std::string> NextExpectedRanges;
};
ZR_JSON_FIELDS(UploadSessionFields, ZR_FIELD(ExpirationDateTime, "expirationDateTime"),
               ZR_FIELD(NextExpectedRanges, "nextExpectedRanges"))
base::json::Value json_encode(const UploadSessionUploadResponse& r);
base::Status json_decode(const base::json::Value& v, UploadSessionUploadResponse& r);

// Both strings come from ToString of the share link enums, so a text changed there changes what is
// sent.
struct CreateShareLinkRequest {
  std::string Type, Scope;
};
ZR_JSON_FIELDS(CreateShareLinkRequest, ZR_FIELD(Type, "type"), ZR_FIELD(Scope, "scope"))

struct SharingLink {
  std::string Type, Scope, WebURL;
};
ZR_JSON_FIELDS(SharingLink, ZR_FIELD(Type, "type"), ZR_FIELD(Scope, "scope"), ZR_FIELD(WebURL, "webUrl"))

struct Permission {
  std::string Id;
  // Kept as raw JSON, so its structure is not checked on decoding and a reader must look up the
  // members itself.
  base::json::Value GrantedTo;
  // Not optional: a permission that carries no link leaves all three strings empty.
  SharingLink Link;
  std::vector<std::string> Roles;
};
ZR_JSON_FIELDS(Permission, ZR_FIELD(Id, "id"), ZR_FIELD(GrantedTo, "grantedTo"), ZR_FIELD(Link, "link"),
               ZR_FIELD(Roles, "roles"))

struct ListPermissionsResponse {
  // Exists to unwrap "value"; PermissionService::List hands its caller the bare vector.
  std::vector<Permission> Permissions;
};
ZR_JSON_FIELDS(ListPermissionsResponse, ZR_FIELD(Permissions, "value"))

struct OneDriveDriveSearchResponse {
  std::string ODataContext;
  std::vector<DriveItem> DriveItems;
};
ZR_JSON_FIELDS(OneDriveDriveSearchResponse, ZR_FIELD(ODataContext, "@odata.context"), ZR_FIELD(DriveItems, "value"))

struct OneDriveAsyncJobMonitorResponse {
  std::string ErrorCode, ResourceId, Operation, Status, StatusDescription;
  double PercentageCompleted = 0;
};
ZR_JSON_FIELDS(OneDriveAsyncJobMonitorResponse, ZR_FIELD(ErrorCode, "errorCode"), ZR_FIELD(ResourceId, "resourceId"),
               ZR_FIELD(Operation, "operation"), ZR_FIELD(Status, "status"),
               ZR_FIELD(StatusDescription, "statusDescription"), ZR_FIELD(PercentageCompleted, "percentageCompleted"))

// Named on the wire by their text.
enum class DriveSpecialFolder { Documents, Photos, CameraRoll, AppRoot, Music };
// The numeric values are not sent, so enumerators may be reordered, but a new one needs its text
// in ToString.
enum class ShareLinkType { View, Edit, Embed };
enum class ShareLinkScope { Anonymous, Organization };
// ListSpecial puts this text into the request path as one escaped segment.
std::string ToString(DriveSpecialFolder f);
std::string ToString(ShareLinkType t);
std::string ToString(ShareLinkScope s);

}  // namespace onedrive
