// One file interface over every drive the drive manager knows.
//
// A client names a file by a drive ID and a drive-relative path ("/" or
// "\" separated, never leading above the drive root). The service finds the
// drive, joins the path under the drive's mount path, refuses writes to
// read-only drives, calls the drive's file operator, and gives entries back
// with the drive ID and their drive-relative path. Upload copies trees into
// the vault with progress on a write-only stream of the request.
//
// Threading: the service holds no mutable state; any number of operations
// may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentcore/files/files.h"
#include "agentcore/users/users.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/msgpack.h"
#include "vmcontrol/accessdirectories/access_directory.h"
#include "vmcontrol/crud/crud.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"

namespace vmcontrol::accessdirectories {
class AccessDirectoriesManager;
}
namespace vmcontrol::storage {
class Store;
}

namespace vmcontrol::fs {

// The drive and drive-relative path every request but upload names first.
struct FileParams {
  std::string DriveID;  // "driveID"
  std::string Path;     // "path"
};
ZR_JSON_FIELDS(FileParams, ZR_FIELD(DriveID, "driveID"), ZR_FIELD(Path, "path"))

// The embedded FileParams' keys stand at the top level of each record.
#define ZR_FS_PARAMS_FIELDS                                                     \
  ::base::json::field<Self, std::string>("driveID", &Self::DriveID),            \
      ::base::json::field<Self, std::string>("path", &Self::Path)

struct ListDirectoryParams : FileParams {
  bool ShowHidden = false;  // "showHidden"
};
ZR_JSON_FIELDS(ListDirectoryParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(ShowHidden, "showHidden"))

struct CreateDirectoryParams : FileParams {
  std::string Name;  // "name"
};
ZR_JSON_FIELDS(CreateDirectoryParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(Name, "name"))

struct CreateParams : FileParams {
  std::string Name;     // "name"
  agentcore::files::FileMode Mode;  // "mode"
};
ZR_JSON_FIELDS(CreateParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(Name, "name"), ZR_FIELD(Mode, "mode"))

struct ReadParams : FileParams {
  uint64_t Offset = 0;  // "offset"
  uint64_t Length = 0;  // "length"
};
ZR_JSON_FIELDS(ReadParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(Offset, "offset"), ZR_FIELD(Length, "length"))

struct WriteParams : FileParams {
  agentcore::files::FileMode Mode;  // "mode"
  base::Bytes Data;      // "data"
};
ZR_JSON_FIELDS(WriteParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(Mode, "mode"), ZR_FIELD(Data, "data"))

struct DownloadFileParams : FileParams {
  std::string Name;           // "name"
  std::string MorvaneFileID;  // "morvaneFileID"
  std::string Session;        // "session"
  base::msgpack::Value Key;   // "key": byte string
  bool Overwrite = false;     // "overwrite"
};
ZR_JSON_FIELDS(DownloadFileParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(Name, "name"),
               ZR_FIELD(MorvaneFileID, "morvaneFileID"), ZR_FIELD(Session, "session"), ZR_FIELD(Key, "key"),
               ZR_FIELD(Overwrite, "overwrite"))

struct DeleteParams : FileParams {
  bool Recurse = false;  // "recurse"
};
ZR_JSON_FIELDS(DeleteParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(Recurse, "recurse"))

struct MoveParams : FileParams {
  std::string NewDriveID;  // "newDriveID"
  std::string NewDir;      // "newDir": the destination folder
};
ZR_JSON_FIELDS(MoveParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(NewDriveID, "newDriveID"), ZR_FIELD(NewDir, "newDir"))

struct RenameParams : FileParams {
  std::string NewName;  // "newName"
};
ZR_JSON_FIELDS(RenameParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(NewName, "newName"))

struct CreateSymlinkParams : FileParams {
  FileParams SymParams;  // "symParams": where the link is made
};
ZR_JSON_FIELDS(CreateSymlinkParams, ZR_FS_PARAMS_FIELDS, ZR_FIELD(SymParams, "symParams"))

struct UploadParams {
  std::string DriveID;             // "driveID"
  std::vector<std::string> Paths;  // "paths": may hold patterns ("*", "?", [..])
  std::vector<std::string> Names;  // "names": vault name per expanded path; "" is the base name
  std::string Project;             // "project"
  std::string Session;             // "session"
  std::string ParentID;            // "parentID"
};
ZR_JSON_FIELDS(UploadParams, ZR_FIELD(DriveID, "driveID"), ZR_FIELD(Paths, "paths"), ZR_FIELD(Names, "names"),
               ZR_FIELD(Project, "project"), ZR_FIELD(Session, "session"), ZR_FIELD(ParentID, "parentID"))

// A directory entry with its drive and drive-relative path.
struct File {
  std::string ID;
  std::string Name;
  agentcore::files::DirectoryEntryType Type;
  int64_t Size = 0;
  uint32_t Perm = 0;
  std::chrono::system_clock::time_point ModTime;
  bool Hidden = false;
  std::string LinkTarget;
  std::string MimeType;
  std::string Error;
  std::string DriveID;                                  // "driveID"
  std::string Path;                                     // "path"
  std::optional<crud::AnnotationStats> AnnotationStat;  // "annotationStat", omitted when absent

  static File From(const agentcore::files::File& entry, std::string driveID, std::string path);
};
ZR_JSON_FIELDS(File, ZR_FIELD(ID, "id"), ZR_FIELD(Name, "name"), ZR_FIELD(Type, "type"), ZR_FIELD(Size, "size"),
               ZR_FIELD(Perm, "perm"), ZR_FIELD(ModTime, "modTime"), ZR_FIELD(Hidden, "hidden"),
               ZR_FIELD(LinkTarget, "link", base::json::kOmitEmpty), ZR_FIELD(MimeType, "mimeType"),
               ZR_FIELD(Error, "error", base::json::kOmitEmpty), ZR_FIELD(DriveID, "driveID"),
               ZR_FIELD(Path, "path"), ZR_FIELD(AnnotationStat, "annotationStat", base::json::kOmitEmpty))

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Status Create(const base::Context& ctx, CreateParams params, bool elevated) = 0;
  virtual base::Result<File> CreateDirectory(const base::Context& ctx, CreateDirectoryParams params,
                                             bool elevated) = 0;
  virtual base::Result<File> CreateSymlink(const base::Context& ctx, CreateSymlinkParams params, bool elevated) = 0;
  virtual base::Status Delete(const base::Context& ctx, DeleteParams params, bool elevated) = 0;
  virtual base::Result<agentcore::files::FileTransferStats> DownloadFile(const base::Context& ctx,
                                                                         DownloadFileParams params, bool elevated) = 0;
  // An entry whose name is not UTF-8 is listed with type "unknown", its
  // error "[invalid-path]: name is not valid UTF-8 (...)", and U+FFFD for
  // each invalid byte of its texts: it stays in the listing and every
  // peer can read it, but no request can name it.
  virtual base::Result<std::vector<File>> ListDirectory(const base::Context& ctx, ListDirectoryParams params,
                                                        bool elevated) = 0;
  virtual base::Result<File> Move(const base::Context& ctx, MoveParams params, bool elevated) = 0;
  virtual base::Result<base::Bytes> Read(const base::Context& ctx, ReadParams params, bool elevated) = 0;
  virtual base::Result<File> Rename(const base::Context& ctx, RenameParams params, bool elevated) = 0;
  // Replies with no record: progress goes to the stream.
  virtual base::Status Upload(const base::Context& ctx, UploadParams params, bool elevated) = 0;
  virtual base::Status Write(const base::Context& ctx, WriteParams params, bool elevated) = 0;
};

// The parent-directory lookup the service is given.
class AccessDirectoriesManager {
 public:
  virtual ~AccessDirectoriesManager() = default;
  virtual base::Result<std::optional<accessdirectories::AccessDirectory>> GetParentAccessDirectory(
      const std::string& driveID, const std::string& path) = 0;
};

class UserStore {
 public:
  virtual ~UserStore() = default;
  virtual base::Result<agentcore::users::UserInfo> GetUserByID(const std::string& id) = 0;
};

// The same group lookups the drive manager holds.
using GroupStore = drives::drivemanager::GroupStore;

// The annotation statistics of one file (crud::AnnotationsManager in the agent).
class AnnotationStatsSource {
 public:
  virtual ~AnnotationStatsSource() = default;
  virtual base::Result<crud::AnnotationStats> Stats(const crud::Annotations& query) = 0;
};
std::shared_ptr<AnnotationStatsSource> AnnotationStatsOf(std::shared_ptr<crud::AnnotationsManager> manager);

// The collaborators the agent assembles the service from.
std::shared_ptr<AccessDirectoriesManager> ParentLookupOf(
    std::shared_ptr<accessdirectories::AccessDirectoriesManager> manager);
std::shared_ptr<UserStore> StoreUsers(std::shared_ptr<storage::Store> store);

std::shared_ptr<FileSystem> NewFileSystem(std::shared_ptr<drives::drivemanager::DriveManager> driveManager,
                                          std::shared_ptr<AccessDirectoriesManager> accessDirectoriesManager,
                                          std::shared_ptr<AnnotationStatsSource> annotationsManager,
                                          std::shared_ptr<UserStore> userStore, std::shared_ptr<GroupStore> groupStore,
                                          agentcore::users::UserInfo owner);

}  // namespace vmcontrol::fs
