/*
 * Decides whether a request may act on a drive path, in two ways. The text checks match the path
 * as written against patterns and keep no state beyond those patterns. The resolved check asks a
 * PathResolver for the host path behind the drive and path, then asks the same resolver whether
 * that host path is protected. NewPathResolver builds the resolver, which shares the drive manager
 * with its creator and owns its mapper.
 */
#include "vmcontrol/policy/policy.h"

#include <re2/re2.h>

#include <array>

#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/files/fileops/filesystem.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::policy {
namespace {

// A segment named exactly ".morvane", "/" and "\" both separating segments.
const RE2& hiddenFolder() {
  // Compiled once, at the first call, and shared by later ones. "docs/.morvane/x" and ".morvane"
  // match; "docs/.morvane2" does not, because a separator or the end must follow the name.
  static const RE2 re(R"(([\/\\]|^)\.morvane([\/\\]|$))");
  return re;
}
const RE2& rootPath() {
  static const RE2 re("^/$");
  return re;
}

// A pattern that did not compile refuses.
bool matches(const RE2& re, std::string_view path) { return !re.ok() || RE2::PartialMatch(path, re); }

bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool namesDriveRoot(std::string_view path) {
  // A pattern that failed to compile counts as the root, so the caller refuses, just as matches()
  // does.
  if (!rootPath().ok() || RE2::PartialMatch(path, rootPath())) return true;
  // "", "\", "//", "/." and "docs/.." clean to the root as well.
  std::string clean = util::CleanRelativePath(path);
  return clean.empty() || clean == ".";
}

class drivePaths : public PathResolver {
 public:
  drivePaths(std::shared_ptr<drives::drivemanager::DriveManager> drives, platform::paths::HostPathMapper mapper)
      : drives_(std::move(drives)), mapper_(std::move(mapper)) {}

  base::Result<std::optional<std::string>> Resolve(const std::string& driveID, const std::string& path,
                                                   bool followLast) override {
    // An empty result is not an error: CheckResolvedPathForFs lets it through, whereas a failed
    // Resolve is refused.
    if (!drives_ || driveID.empty()) return std::nullopt;
    auto drive = drives_->GetDriveByID(driveID);
    if (!drive) return std::nullopt;  // the request answers it
    std::string full = util::JoinRelativePath((*drive)->MountPath, path);
    if (!mapper_.ToHost(full)) return std::nullopt;  // not a folder of this computer
    TRY_ASSIGN(std::string resolved, files::fileops::ResolveHostPath(mapper_, full, followLast));
    return resolved;
  }
  // Found again each time: a folder made or replaced by a link since counts.
  bool Protected(std::string_view resolved) override {
    return files::fileops::ProtectedFolders(mapper_).Holds(resolved);
  }

 private:
  std::shared_ptr<drives::drivemanager::DriveManager> drives_;
  platform::paths::HostPathMapper mapper_;
};

}  // namespace

std::shared_ptr<PathResolver> NewPathResolver(std::shared_ptr<drives::drivemanager::DriveManager> drives,
                                              platform::paths::HostPathMapper mapper) {
  return std::make_shared<drivePaths>(std::move(drives), std::move(mapper));
}

bool CheckResolvedPathForFs(PathResolver& resolver, const std::string& driveID, const std::string& path,
                            bool followLast, std::string_view target) {
  if (target == "list_dir") return true;
  auto resolved = resolver.Resolve(driveID, path, followLast);
  // The way could not be followed, so where the path ends is unknown and the answer is no.
  if (!resolved) return false;
  // The first test is for an empty optional and must come before the double dereference.
  return !*resolved || !resolver.Protected(**resolved);
}

bool CheckPermissionForFs(std::string_view, std::string_view path, std::string_view target) {
  if (hasNul(path)) return false;
  if (target == "list_dir") return true;
  return !matches(hiddenFolder(), path);
}

bool CheckPermissionForAccessDirectories(std::string_view, std::string_view path, const drives::Drive& drive,
                                         std::string_view target) {
  static constexpr std::array<std::string_view, 4> kAlways{"list", "delete", "update", "refreshPermissions"};
  for (auto t : kAlways)
    if (target == t) return true;
  if (hasNul(path)) return false;
  // Past this point only the home drive is left; on other drives neither the hidden folder nor the
  // root is refused here.
  if (!drive.IsHomeDrive()) return true;
  if (matches(hiddenFolder(), path)) return false;
  return !namesDriveRoot(path);
}

}  // namespace vmcontrol::policy
