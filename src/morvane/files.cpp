// Vault file records, file keys and directories.
#include "base/encoding.h"
#include "morvane/client.h"
#include "morvane/pipeline.h"

namespace morvane {

// Each operation on files, file keys and directories becomes one roundTrip call that names the
// HTTP verb, the path, the body and the type the reply is decoded into. IDs and entry names travel
// in the path through formatPath, while new values travel in the body. Calls with nothing to send
// pass kNoBody, and those with nothing to decode use void and return a base::Status. Storing a key
// for a user takes a step more: the key is wrapped first, then handed to AddFileKeyContext. The
// project operations at the end differ only in their last path segment, so a macro defines them.
base::Result<types::FileInfo> clientImpl::GetFileInfoContext(const base::Context& ctx, std::string_view fileID,
                                                             const RequestOpts* opts) {
  return roundTrip<types::FileInfo>(ctx, "GET", formatPath("/files/%s", {fileID}), kNoBody, opts);
}

// The spec is sent as the body unchanged; the FileInfo returned is the backend's reply, not a copy
// of the spec.
base::Result<types::FileInfo> clientImpl::CreateFileContext(const base::Context& ctx, const types::NewFileSpec& spec,
                                                            const RequestOpts* opts) {
  return roundTrip<types::FileInfo>(ctx, "POST", "/files", spec, opts);
}

// FileID goes only into the path, while the owner and the key text make up the body. opts.Key is
// sent as it stands, so a caller that needs it wrapped or encoded does that first, as
// AddUserFileKeyContext does.
base::Result<types::FileKey> clientImpl::AddFileKeyContext(const base::Context& ctx, const AddFileKeyOpts& opts) {
  // The members are filled by position. OwnerType and OwnerID come first, so a reorder of
  // NewFileKey has to be repeated here; swapping two text members would still compile.
  types::NewFileKey body{opts.OwnerType, opts.OwnerID, opts.Key, std::nullopt, 0};
  return roundTrip<types::FileKey>(ctx, "POST", formatPath("/files/%s/keys", {opts.FileID}), body,
                                   requestOptsOf(opts));
}

// Takes the raw key bytes and stores them wrapped for one user. The caller's ctx governs the
// wrapping only.
base::Result<types::FileKey> clientImpl::AddUserFileKeyContext(const base::Context& ctx,
                                                               const AddUserFileKeyOpts& opts) {
  // A failed wrap returns here, before any request to store the key is made. The braces fill
  // WrapWithUserKeyOpts in its order: Data, UserID, PublicKey.
  TRY_ASSIGN(auto wrapped, WrapWithUserKeyContext(ctx, {opts.Key, opts.UserID, opts.PublicKey}));
  // The wrapped key is binary, so it is turned into base64 text to fit the JSON body. The caller's
  // request options are carried over, which lets the storing request use the same session
  // settings; the owner type is fixed to "User" with UserID as the owner.
  AddFileKeyOpts add{opts.RequestOpts, opts.FileID, "User", opts.UserID, base::base64_encode(wrapped)};
  // Once the key is wrapped, storing it is not given up on the caller's cancellation.
  return AddFileKeyContext(base::Context::background(), add);
}

// Neither path nor body names a user, so the backend has to tell from the request's session whose
// directory is meant.
base::Result<types::Directory> clientImpl::GetUserDirectoryContext(const base::Context& ctx, const RequestOpts* opts) {
  return roundTrip<types::Directory>(ctx, "GET", "/directories", kNoBody, opts);
}

base::Result<types::Directory> clientImpl::GetGroupDirectoryContext(const base::Context& ctx,
                                                                    std::string_view groupID,
                                                                    const RequestOpts* opts) {
  return roundTrip<types::Directory>(ctx, "GET", formatPath("/directories/group/%s", {groupID}), kNoBody, opts);
}

base::Result<types::Directory> clientImpl::GetDirectoryContext(const base::Context& ctx, std::string_view dirID,
                                                               const RequestOpts* opts) {
  return roundTrip<types::Directory>(ctx, "GET", formatPath("/directories/%s", {dirID}), kNoBody, opts);
}

base::Result<DirectoryEntries> clientImpl::GetDirectoryEntriesContext(const base::Context& ctx,
                                                                      std::string_view dirID,
                                                                      const RequestOpts* opts) {
  // null and {} both decode to an empty map.
  return roundTrip<DirectoryEntries>(ctx, "GET", formatPath("/directories/%s/entries", {dirID}), kNoBody, opts);
}

// The parent is addressed by the path and the new directory's name travels in the body, so the
// name needs no path escaping. The reply is decoded as a Directory.
base::Result<types::Directory> clientImpl::CreateDirectoryContext(const base::Context& ctx, std::string_view parentID,
                                                                  std::string_view name, const RequestOpts* opts) {
  return roundTrip<types::Directory>(ctx, "POST", formatPath("/directories/%s", {parentID}),
                                     newDirBody{std::string(name)}, opts);
}

base::Status clientImpl::DeleteDirectoryContext(const base::Context& ctx, std::string_view dirID,
                                                const RequestOpts* opts) {
  return roundTrip<void>(ctx, "DELETE", formatPath("/directories/%s", {dirID}), kNoBody, opts);
}

// Puts a target, given by type and ID, under EntryName in the directory. The name is part of the
// path, not of the body.
base::Result<types::Directory> clientImpl::AddDirectoryEntryContext(const base::Context& ctx,
                                                                    const AddDirectoryEntryOpts& opts) {
  // NoEscapeName changes the name's placeholder only: %s escapes its argument, %r inserts it as it
  // is. With %r, directory d1 and name a%20b give /directories/d1/a%20b, so the caller must pass a
  // name already fit for a path. DirectoryID is escaped in both cases.
  std::string path = formatPath(opts.NoEscapeName ? "/directories/%s/%r" : "/directories/%s/%s",
                                {opts.DirectoryID, opts.EntryName});
  return roundTrip<types::Directory>(ctx, "PUT", path, addEntryBody{opts.TargetType, opts.TargetID},
                                     requestOptsOf(opts));
}

// The old name selects the entry through the path and the new one goes in the body. Unlike
// AddDirectoryEntryContext there is no switch for the old name; it is always formatted with %s.
base::Result<types::Directory> clientImpl::RenameDirectoryEntryContext(const base::Context& ctx,
                                                                       std::string_view dirID, std::string_view name,
                                                                       std::string_view newName,
                                                                       const RequestOpts* opts) {
  return roundTrip<types::Directory>(ctx, "PATCH", formatPath("/directories/%s/%s", {dirID, name}),
                                     renameEntryBody{std::string(newName)}, opts);
}

// Addresses the entry by its name within dirID, not by the target's ID, and returns the Directory
// decoded from the reply.
base::Result<types::Directory> clientImpl::RemoveDirectoryEntryContext(const base::Context& ctx,
                                                                       std::string_view dirID, std::string_view name,
                                                                       const RequestOpts* opts) {
  return roundTrip<types::Directory>(ctx, "DELETE", formatPath("/directories/%s/%s", {dirID, name}), kNoBody, opts);
}

// Action must be a string literal, because it is joined to the path by literal concatenation; a
// variable would not compile. Name gets the suffix Context and has to match a member declared in
// clientImpl.
#define MORVANE_DEFINE_PROJECT_OP(Name, Action)                                                                 \
  base::Status clientImpl::Name##Context(const base::Context& ctx, std::string_view dirID,                    \
                                         std::string_view projectID, const RequestOpts* opts) {               \
    return roundTrip<void>(ctx, "POST", formatPath("/directories/%s/" Action, {dirID}),                        \
                           projectBody{std::string(projectID)}, opts);                                          \
  }
// This line defines HeightenDirectoryProjectContext, which posts the project ID to
// /directories/<dirID>/heighten-project. The expansions are whole function definitions, so no
// semicolon follows them.
MORVANE_DEFINE_PROJECT_OP(HeightenDirectoryProject, "heighten-project")
MORVANE_DEFINE_PROJECT_OP(SetDirectoryProject, "set-project")
MORVANE_DEFINE_PROJECT_OP(LessenDirectoryProject, "lessen-project")
#undef MORVANE_DEFINE_PROJECT_OP

}  // namespace morvane
