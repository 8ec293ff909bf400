#include "vmcontrol/handlers/fs.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "agentcore/files/fileops/errors.h"
#include "agentcore/logger/logger.h"
#include "base/text.h"
#include "vmcontrol/policy/policy.h"

namespace vmcontrol::handlers {
namespace {

using connection::Request;
namespace perms = permissions;

constexpr perms::Permission kFiles = perms::PermFiles;
constexpr perms::Permission kDownload = perms::PermFiles | perms::PermDownloadFiles;
constexpr perms::Permission kUpload = perms::PermFiles | perms::PermUploadFiles;

using base::msgpack::Value;

// The texts of a payload that name paths or new last elements. Each is
// read on its own, as the targets' records read it (a text or bytes under
// its exact key), so a wrongly typed field hides no other one; one of the
// wrong type is left to the target's own decoding.
struct payloadPaths {
  std::string driveID;
  std::vector<std::string> paths;  // "path", "newDir", "symParams" path, "paths"
  std::vector<std::string> names;  // "name", "newName"
};

bool isText(const Value& v) { return v.kind == Value::Kind::kStr || v.kind == Value::Kind::kBin; }

void addText(const Value& map, std::string_view key, std::vector<std::string>& out) {
  if (const Value* f = map.find(key); f && isText(*f)) out.push_back(f->bytes);
}

payloadPaths readPaths(const Value& payload) {
  payloadPaths out;
  if (const Value* id = payload.find("driveID"); id && isText(*id)) out.driveID = id->bytes;
  addText(payload, "path", out.paths);
  addText(payload, "newDir", out.paths);
  if (const Value* sym = payload.find("symParams")) addText(*sym, "path", out.paths);
  if (const Value* list = payload.find("paths"); list && list->kind == Value::Kind::kArray)
    for (const auto& item : list->items)
      if (isText(item)) out.paths.push_back(item.bytes);
  addText(payload, "name", out.names);
  addText(payload, "newName", out.names);
  return out;
}

constexpr std::string_view kElevated = "_elevated";

std::optional<std::string> textOf(const Value& map, std::string_view key) {
  if (const Value* f = map.find(key); f && isText(*f)) return f->bytes;
  return std::nullopt;
}

// A path of a request on its drive, and whether the call follows a link at
// its end (acting on a link itself, as delete, rename, the source of a
// move and the place of a new link do, it does not).
struct placedPath {
  std::string driveID, path;
  bool followLast = true;
};

// Where the call of target (without "_elevated") goes.
std::vector<placedPath> placesOf(std::string_view target, const Value& payload) {
  const std::string drive = textOf(payload, "driveID").value_or("");
  const auto path = textOf(payload, "path");
  std::vector<placedPath> out;
  auto add = [&](const std::string& d, const std::optional<std::string>& p, bool follow) {
    if (p) out.push_back({d, *p, follow});
  };
  // The entry a new name makes; ".." takes the renamed entry's own name off.
  auto named = [&](std::string_view key, std::string_view up) -> std::optional<std::string> {
    auto name = textOf(payload, key);
    if (!path || !name) return std::nullopt;
    return *path + "\\" + std::string(up) + *name;
  };
  if (target == "list_dir" || target == "read" || target == "write") {
    add(drive, path, true);
  } else if (target == "create_dir" || target == "create" || target == "download_file") {
    add(drive, path, true);
    add(drive, named("name", ""), true);
  } else if (target == "delete_path") {
    add(drive, path, false);
  } else if (target == "rename") {
    add(drive, path, false);
    add(drive, named("newName", "..\\"), false);
  } else if (target == "move") {
    add(drive, path, false);
    add(textOf(payload, "newDriveID").value_or(""), textOf(payload, "newDir"), true);
  } else if (target == "create_symlink") {
    add(drive, path, true);  // the target, as the link will lead
    if (const Value* sym = payload.find("symParams"))
      add(textOf(*sym, "driveID").value_or(""), textOf(*sym, "path"), false);
  } else if (target == "upload") {
    if (const Value* list = payload.find("paths"); list && list->kind == Value::Kind::kArray)
      for (const auto& item : list->items)
        if (isText(item)) add(drive, item.bytes, true);
  }
  return out;
}

std::string_view baseTarget(std::string_view target) {
  if (target.size() > kElevated.size() && target.ends_with(kElevated)) target.remove_suffix(kElevated.size());
  return target;
}

}  // namespace

std::shared_ptr<FSHandler> NewFSHandler(std::shared_ptr<FileSystem> fileSystem,
                                        std::shared_ptr<policy::PathResolver> resolver) {
  return std::make_shared<FSHandler>(std::move(fileSystem), std::move(resolver));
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

std::optional<base::Error> FSHandler::refusal(const Request& r) const {
  auto payload = base::msgpack::parse(base::as_text(r.Payload));
  if (!payload) return std::nullopt;  // the target's decoding answers it
  payloadPaths texts = readPaths(*payload);
  auto invalid = [](const std::string& t) { return t.find('\0') != std::string::npos || !base::valid_utf8(t); };
  if (std::ranges::any_of(texts.paths, invalid) || std::ranges::any_of(texts.names, invalid))
    return fileops::ErrInvalidPath();
  // A new name is judged as the path it becomes a part of.
  const std::string& target = r.Type.Target;
  for (const auto& p : texts.paths)
    if (!policy::CheckPermissionForFs(texts.driveID, p, target)) return connection::RestrictedAction(r.Type);
  for (const auto& n : texts.names)
    if (!policy::CheckPermissionForFs(texts.driveID, n, target)) return connection::RestrictedAction(r.Type);
  if (resolver_)
    for (const auto& p : placesOf(baseTarget(target), *payload))
      if (!policy::CheckResolvedPathForFs(*resolver_, p.driveID, p.path, p.followLast, target))
        return connection::RestrictedAction(r.Type);
  return std::nullopt;
}

void FSHandler::Handle(Request r) {
  const base::Context ctx = r.Context();
  if (auto refused = refusal(r)) {
    r.Error(*refused);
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
