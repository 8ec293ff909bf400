#include "vmcontrol/handlers/fs.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "agentcore/files/fileops/errors.h"
#include "agentcore/logger/logger.h"
#include "vmcontrol/handlers/caller.h"
#include "base/text.h"
#include "vmcontrol/policy/policy.h"

namespace vmcontrol::handlers {
namespace {

using connection::Request;
namespace perms = agentcore::permissions;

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

// Whether the request is the "_elevated" twin of its target.
bool elevated(const Request& r) { return r.Type.Target.ends_with(kElevated); }

// Each row followed by its "_elevated" twin: the same record, bits, sample
// and work, which reads the flag from the target's name.
std::vector<MethodRow> withElevatedTwins(std::vector<MethodRow> plain) {
  std::vector<MethodRow> rows;
  for (auto& row : plain) {
    MethodRow twin = row;
    twin.Name += kElevated;
    rows.push_back(std::move(row));
    rows.push_back(std::move(twin));
  }
  return rows;
}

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

FSHandler::FSHandler(std::shared_ptr<FileSystem> fileSystem, std::shared_ptr<policy::PathResolver> resolver)
    : fileSystem_(std::move(fileSystem)), resolver_(std::move(resolver)), methods_(rows()) {}

std::vector<MethodRow> FSHandler::rows() {
  const Value file = Sample(fs::File{});
  const Value transfer = Sample(agentcore::files::FileTransferStats{});
  std::vector<MethodRow> rows = withElevatedTwins({
      Method<fs::ListDirectoryParams>("list_dir", kFiles, Value::array({file}), [this](auto& r, auto& p) {
        return fileSystem_->ListDirectory(r.Context(), p, elevated(r));
      }),
      Method<fs::CreateDirectoryParams>("create_dir", kDownload, file, [this](auto& r, auto& p) {
        LogInfo(r, "Creating directory: {}:{}", p.DriveID, p.Path);
        return fileSystem_->CreateDirectory(r.Context(), p, elevated(r));
      }),
      Method<fs::UploadParams>("upload", kUpload, transfer, [this](auto& r, auto& p) {
        LogInfo(r, "Uploading data: {}:[{}]", p.DriveID, fmt::join(p.Paths, " "));
        return fileSystem_->Upload(r.Context(), p, elevated(r));
      }),
      Method<fs::CreateParams>("create", kUpload, kUndocumented, [this](auto& r, auto& p) {
        LogInfo(r, "Creating file: {}:{}", p.DriveID, p.Path);
        return fileSystem_->Create(r.Context(), p, elevated(r));
      }),
      Method<fs::ReadParams>("read", kUpload, Value::bin(std::string(1, '\0')), [this](auto& r, auto& p) {
        LogInfo(r, "Reading file: {}:{}", p.DriveID, p.Path);
        return fileSystem_->Read(r.Context(), p, elevated(r));
      }),
      Method<fs::WriteParams>("write", kUpload, kUndocumented, [this](auto& r, auto& p) {
        LogInfo(r, "Writing file: {}:{}", p.DriveID, p.Path);
        return fileSystem_->Write(r.Context(), p, elevated(r));
      }),
      Method<fs::DownloadFileParams>("download_file", kDownload, transfer, [this](auto& r, auto& p) {
        LogInfo(r, "Downloading file: {}:{}/{}", p.DriveID, p.Path, p.Name);
        return fileSystem_->DownloadFile(r.Context(), p, elevated(r));
      }),
      Method<fs::DeleteParams>("delete_path", kFiles, Value::nil(), [this](auto& r, auto& p) {
        LogInfo(r, "Deleting file: {}:{}", p.DriveID, p.Path);
        return fileSystem_->Delete(r.Context(), p, elevated(r));
      }),
      Method<fs::MoveParams>("move", kFiles, file, [this](auto& r, auto& p) {
        LogInfo(r, "Moving file: {}:{} to {}:{}", p.DriveID, p.Path, p.NewDriveID, p.NewDir);
        return fileSystem_->Move(r.Context(), p, elevated(r));
      }),
      Method<fs::RenameParams>("rename", kFiles, file, [this](auto& r, auto& p) {
        LogInfo(r, "Renaming file: {}:{} to {}", p.DriveID, p.Path, p.NewName);
        return fileSystem_->Rename(r.Context(), p, elevated(r));
      }),
      Method<fs::CreateSymlinkParams>("create_symlink", kFiles, file, [this](auto& r, auto& p) {
        return fileSystem_->CreateSymlink(r.Context(), p, elevated(r));
      }),
  });
  // Listed, without a twin, and answered as an unknown target.
  rows.push_back(Unserved("reset_drive", kUndocumented));
  return rows;
}

std::optional<base::Error> FSHandler::refusal(const Request& r) const {
  auto payload = base::msgpack::parse(base::as_text(r.Payload));
  if (!payload) return std::nullopt;  // the target's decoding answers it
  payloadPaths texts = readPaths(*payload);
  auto invalid = [](const std::string& t) { return t.find('\0') != std::string::npos || !base::valid_utf8(t); };
  if (std::ranges::any_of(texts.paths, invalid) || std::ranges::any_of(texts.names, invalid))
    return agentcore::files::fileops::ErrInvalidPath();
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
  if (auto refused = refusal(r)) {
    r.Error(*refused);
    return;
  }
  methods_.Handle(r);
}

}  // namespace vmcontrol::handlers
