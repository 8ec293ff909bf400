#include "vmcontrol/handlers/fs.h"

#include <fmt/ranges.h>

#include "vmcontrol/logger/logger.h"
#include "vmcontrol/policy/policy.h"

namespace vmcontrol::handlers {
namespace {

using connection::Request;
namespace perms = permissions;

constexpr perms::Permission kFiles = perms::PermFiles;
constexpr perms::Permission kDownload = perms::PermFiles | perms::PermDownloadFiles;
constexpr perms::Permission kUpload = perms::PermFiles | perms::PermUploadFiles;

// The further paths a request may name.
struct otherPaths {
  std::string NewDir;              // "newDir"
  FileParams SymParams;            // "symParams"
  std::vector<std::string> Paths;  // "paths"
};
ZR_JSON_FIELDS(otherPaths, ZR_FIELD(NewDir, "newDir"), ZR_FIELD(SymParams, "symParams"), ZR_FIELD(Paths, "paths"))

constexpr std::string_view kElevated = "_elevated";

}  // namespace

std::shared_ptr<FSHandler> NewFSHandler(std::shared_ptr<FileSystem> fileSystem) {
  return std::make_shared<FSHandler>(std::move(fileSystem));
}

std::vector<std::string> FSHandler::Methods() {
  return {"list_dir",       "list_dir_elevated",       "create_dir",    "create_dir_elevated",
          "upload",         "upload_elevated",         "create",        "create_elevated",
          "read",           "read_elevated",           "write",         "write_elevated",
          "download_file",  "download_file_elevated",  "delete_path",   "delete_path_elevated",
          "move",           "move_elevated",           "rename",        "rename_elevated",
          "create_symlink", "create_symlink_elevated", "reset_drive"};
}

DocumentationMap FSHandler::Documentation() const {
  using base::msgpack::Value;
  auto file = Sample(fs::File{});
  auto transfer = Sample(files::FileTransferStats{});
  DocumentationMap plain{
      {"list_dir", {Sample(fs::ListDirectoryParams{}), Value::array({file})}},
      {"create_dir", {Sample(fs::CreateDirectoryParams{}), file}},
      {"upload", {Sample(fs::UploadParams{}), transfer}},
      {"read", {Sample(fs::ReadParams{}), Value::bin(std::string(1, '\0'))}},
      {"download_file", {Sample(fs::DownloadFileParams{}), transfer}},
      {"delete_path", {Sample(fs::DeleteParams{}), Value::nil()}},
      {"move", {Sample(fs::MoveParams{}), file}},
      {"rename", {Sample(fs::RenameParams{}), file}},
      {"create_symlink", {Sample(fs::CreateSymlinkParams{}), file}},
  };
  DocumentationMap all = plain;
  for (const auto& [name, doc] : plain) all[name + std::string(kElevated)] = doc;
  return all;
}

bool FSHandler::pathsAllowed(const Request& r) const {
  const auto& codec = r.GetConn()->GetCodecHandle();
  FileParams fp;
  if (!codec.Decode(r.Payload, fp)) return true;
  const std::string& target = r.Type.Target;
  if (!policy::CheckPermissionForFs(fp.DriveID, fp.Path, target)) return false;
  otherPaths more;
  if (!codec.Decode(r.Payload, more)) return true;
  if (!policy::CheckPermissionForFs(fp.DriveID, more.NewDir, target)) return false;
  if (!policy::CheckPermissionForFs(more.SymParams.DriveID, more.SymParams.Path, target)) return false;
  for (const auto& p : more.Paths)
    if (!policy::CheckPermissionForFs(fp.DriveID, p, target)) return false;
  return true;
}

void FSHandler::Handle(Request r) {
  const base::Context ctx = r.Context();
  if (!pathsAllowed(r)) {
    r.Error(connection::RestrictedAction(r.Type));
    return;
  }
  std::string target = r.Type.Target;
  if (target == "documentation") {
    r.Reply(Documentation());
    return;
  }
  bool elevated = false;
  if (target.size() > kElevated.size() && target.ends_with(kElevated)) {
    elevated = true;
    target.resize(target.size() - kElevated.size());
  }
  auto& files = *fileSystem_;
  auto& log = logger::GetLogger();
  const logger::Context who{r.Session()->User->ID};

  if (target == "list_dir") {
    fs::ListDirectoryParams p;
    r.ExtractAndProceed(p, kFiles, [&] { return files.ListDirectory(ctx, p, elevated); });
  } else if (target == "create_dir") {
    fs::CreateDirectoryParams p;
    r.ExtractAndProceed(p, kDownload, [&] {
      log.InfoWithContext(who, "Creating directory: {}:{}", p.DriveID, p.Path);
      return files.CreateDirectory(ctx, p, elevated);
    });
  } else if (target == "upload") {
    fs::UploadParams p;
    r.ExtractAndProceed(p, kUpload, [&] {
      log.InfoWithContext(who, "Uploading data: {}:[{}]", p.DriveID, fmt::join(p.Paths, " "));
      return files.Upload(ctx, p, elevated);
    });
  } else if (target == "create") {
    fs::CreateParams p;
    r.ExtractAndProceed(p, kUpload, [&] {
      log.InfoWithContext(who, "Creating file: {}:{}", p.DriveID, p.Path);
      return files.Create(ctx, p, elevated);
    });
  } else if (target == "read") {
    fs::ReadParams p;
    r.ExtractAndProceed(p, kUpload, [&] {
      log.InfoWithContext(who, "Reading file: {}:{}", p.DriveID, p.Path);
      return files.Read(ctx, p, elevated);
    });
  } else if (target == "write") {
    fs::WriteParams p;
    r.ExtractAndProceed(p, kUpload, [&] {
      log.InfoWithContext(who, "Writing file: {}:{}", p.DriveID, p.Path);
      return files.Write(ctx, p, elevated);
    });
  } else if (target == "download_file") {
    fs::DownloadFileParams p;
    r.ExtractAndProceed(p, kDownload, [&] {
      log.InfoWithContext(who, "Downloading file: {}:{}/{}", p.DriveID, p.Path, p.Name);
      return files.DownloadFile(ctx, p, elevated);
    });
  } else if (target == "delete_path") {
    fs::DeleteParams p;
    r.ExtractAndProceed(p, kFiles, [&] {
      log.InfoWithContext(who, "Deleting file: {}:{}", p.DriveID, p.Path);
      return files.Delete(ctx, p, elevated);
    });
  } else if (target == "move") {
    fs::MoveParams p;
    r.ExtractAndProceed(p, kFiles, [&] {
      log.InfoWithContext(who, "Moving file: {}:{} to {}:{}", p.DriveID, p.Path, p.NewDriveID, p.NewDir);
      return files.Move(ctx, p, elevated);
    });
  } else if (target == "rename") {
    fs::RenameParams p;
    r.ExtractAndProceed(p, kFiles, [&] {
      log.InfoWithContext(who, "Renaming file: {}:{} to {}", p.DriveID, p.Path, p.NewName);
      return files.Rename(ctx, p, elevated);
    });
  } else if (target == "create_symlink") {
    fs::CreateSymlinkParams p;
    r.ExtractAndProceed(p, kFiles, [&] { return files.CreateSymlink(ctx, p, elevated); });
  } else {
    // "reset_drive" is listed but has no action.
    r.Error(connection::BadRequestType(r.Type));
  }
}

}  // namespace vmcontrol::handlers
