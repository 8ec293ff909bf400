/*
 * Serves file requests on managed drives by turning a drive ID and relative path into a full path
 * and handing the work to that drive's file operator. Requests pass through readablePath or
 * writablePath first, so an unknown or read-only drive is refused before the operator is called.
 * Entries come back through File::From with the drive ID and a drive-relative path added. Upload
 * is the long route: it expands patterns, drops paths that may not go, announces totals on a
 * stream and then copies path by path while a second thread reports progress. Small adapters at
 * the top narrow larger managers to the interfaces used here.
 */
#include "vmcontrol/fs/drive_fs_service.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agentcore/files/fileops/errors.h"
#include "agentcore/logger/logger.h"
#include "base/text.h"
#include "vmcontrol/accessdirectories/manager.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/fs/name_pattern.h"
#include "vmcontrol/storage/store.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::fs {
namespace {

using drives::Drive;
using drives::drivemanager::DrivePtr;

agentcore::logger::Logger& log() { return agentcore::logger::GetLogger(); }

// Internal queue marker, never sent.
constexpr const char* kFlush = "flush";

// A resolved request path. The drive travels with the full path because callers such as
// CreateDirectory still need its ID and mount path to build the reply.
struct DrivePath {
  DrivePtr drive;
  std::string path;  // on the computer
};

// Accepts either separator: "docs/a.txt" and "docs\a.txt" both give "a.txt". A path that ends in a
// separator gives an empty name.
std::string baseName(const std::string& p) {
  auto pos = p.find_last_of("\\/");
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// The folder of a Windows path: "\docs\a.txt" gives "\docs", "a.txt" ".".
std::string windowsDir(std::string p) {
  // Unifying the separators first lets one search find the last one in a mixed path such as
  // "docs/sub\a.txt", which gives "docs\sub".
  std::replace(p.begin(), p.end(), '/', '\\');
  auto pos = p.find_last_of('\\');
  if (pos == std::string::npos) return ".";
  // For "\a.txt" the separator is itself the folder; cutting at position 0 would give an empty
  // string instead of the root.
  if (pos == 0) return "\\";
  return p.substr(0, pos);
}

// The entry's drive-relative path: its ID below the mount path.
std::string entryPath(const std::string& id, const Drive& drive) {
  // Only the mount path is converted to backslashes, the ID is compared as it stands. With mount
  // "D:/data", the ID "D:\data\docs\a.txt" gives "\docs\a.txt"; an ID that does not start with the
  // mount path is returned whole.
  std::string mount = drive.MountPath;
  std::replace(mount.begin(), mount.end(), '/', '\\');
  return id.starts_with(mount) ? id.substr(mount.size()) : id;
}

// Does not fail: a request without a session, or a session without a user, yields a default
// UserInfo, so callers must not take the result as proof that somebody is logged in.
agentcore::users::UserInfo sessionUser(const base::Context& ctx) {
  auto session = agentcore::connection::SessionFromContext(ctx);
  return session && session->User ? *session->User : agentcore::users::UserInfo{};
}

// An entry whose name is not UTF-8 can be shown but not named in a request
// (paths must be UTF-8): it is listed as an error entry whose texts carry
// U+FFFD for each invalid byte.
File unnamable(File f) {
  f.ID = base::to_valid_utf8(f.ID);
  f.Name = base::to_valid_utf8(f.Name);
  f.Path = base::to_valid_utf8(f.Path);
  f.LinkTarget = base::to_valid_utf8(f.LinkTarget);
  // Type and Error replace what the operator reported, while size, permissions and times stay as
  // they were.
  f.Type = agentcore::files::kTypeUnknown;
  f.Error = "[invalid-path]: name is not valid UTF-8 (each invalid byte is shown as U+FFFD)";
  return f;
}

// Windows has no numeric owners.
base::Status chownByID(const std::string&, uint32_t, uint32_t) { return base::fail("not supported by windows"); }

// Adapts the annotations manager to the one call ListDirectory needs.
class annotationStats : public AnnotationStatsSource {
 public:
  explicit annotationStats(std::shared_ptr<crud::AnnotationsManager> m) : m_(std::move(m)) {}
  base::Result<crud::AnnotationStats> Stats(const crud::Annotations& query) override {
    // The manager's call also takes a list for annotations; it is dropped here, as only the
    // returned statistics are wanted.
    std::vector<std::shared_ptr<crud::Annotations>> out;
    return m_->Stats(query, out);
  }

 private:
  std::shared_ptr<crud::AnnotationsManager> m_;
};

// Exposes just the parent lookup of the full access directories manager; arguments and errors pass
// through unchanged.
class parentLookup : public AccessDirectoriesManager {
 public:
  explicit parentLookup(std::shared_ptr<accessdirectories::AccessDirectoriesManager> m) : m_(std::move(m)) {}
  base::Result<std::optional<accessdirectories::AccessDirectory>> GetParentAccessDirectory(
      const std::string& driveID, const std::string& path) override {
    return m_->GetParentAccessDirectory(driveID, path);
  }

 private:
  std::shared_ptr<accessdirectories::AccessDirectoriesManager> m_;
};

// Narrows the store to the lookup of a user by ID, so holders of a UserStore cannot reach the rest
// of it.
class storeUsers : public UserStore {
 public:
  explicit storeUsers(std::shared_ptr<storage::Store> s) : s_(std::move(s)) {}
  base::Result<agentcore::users::UserInfo> GetUserByID(const std::string& id) override { return s_->GetUserByID(id); }

 private:
  std::shared_ptr<storage::Store> s_;
};

// The collaborators are set in the constructor and not replaced later, and what Upload shares with
// its reporter thread lives on that call's own stack. Keep it so: a member changed by an operation
// would need a lock, since operations may overlap.
class fileSystem : public FileSystem {
 public:
  fileSystem(std::shared_ptr<drives::drivemanager::DriveManager> dm, std::shared_ptr<AccessDirectoriesManager> adm,
             std::shared_ptr<AnnotationStatsSource> annotations, std::shared_ptr<UserStore> userStore,
             std::shared_ptr<GroupStore> groupStore, agentcore::users::UserInfo owner)
      : driveManager_(std::move(dm)),
        accessDirectoriesManager_(std::move(adm)),
        annotationsManager_(std::move(annotations)),
        userStore_(std::move(userStore)),
        groupStore_(std::move(groupStore)),
        owner_(std::move(owner)) {}

  // Path names the folder and Name the new file in it, so the read-only check applies to the
  // folder's drive.
  base::Status Create(const base::Context& ctx, CreateParams p, bool elevated) override {
    TRY_ASSIGN(DrivePath dir, writablePath(p.DriveID, p.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    TRY(op->Create(ctx, dir.path, p.Name, p.Mode, elevated));
    std::string file = util::JoinRelativePath(dir.path, p.Name);
    uint32_t id = agentcore::users::GetLinuxID(sessionUser(ctx).ID);
    // The file exists by now, so a failed change of owner is logged and the call still succeeds.
    if (auto st = chownByID(file, id, id); !st)
      log().Warning("Failed to change owner of file {}: {}", file, st.error().text());
    return {};
  }

  base::Result<File> CreateDirectory(const base::Context& ctx, CreateDirectoryParams p, bool elevated) override {
    TRY_ASSIGN(DrivePath parent, writablePath(p.DriveID, p.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    TRY_ASSIGN(agentcore::files::File entry, op->CreateDirectory(ctx, parent.path, p.Name, elevated));
    // The operator's own entry is used for the reply, with no second lookup; its ID is a full
    // path, from which entryPath cuts the mount path.
    return File::From(entry, parent.drive->ID, entryPath(entry.ID, *parent.drive));
  }

  // The two ends have different demands: the target's drive may be read-only, but the drive that
  // receives the link must be writable. The operator of the target's drive makes the link, and the
  // link is then looked up through its own drive.
  base::Result<File> CreateSymlink(const base::Context& ctx, CreateSymlinkParams p, bool elevated) override {
    TRY_ASSIGN(DrivePath target, readablePath(p.DriveID, p.Path));
    TRY_ASSIGN(DrivePath link, writablePath(p.SymParams.DriveID, p.SymParams.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    TRY(op->CreateSymlink(ctx, target.path, link.path, elevated));
    return fileFromPath(ctx, link.path, p.SymParams.DriveID, p.SymParams.Path, elevated);
  }

  base::Status Delete(const base::Context& ctx, DeleteParams p, bool elevated) override {
    TRY_ASSIGN(DrivePath target, writablePath(p.DriveID, p.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    return op->Delete(ctx, target.path, p.Recurse, elevated);
  }

  base::Result<agentcore::files::FileTransferStats> DownloadFile(const base::Context& ctx, DownloadFileParams p,
                                                                 bool elevated) override {
    TRY_ASSIGN(DrivePath dir, writablePath(p.DriveID, p.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    // The key arrives as a loosely typed value, so it is decoded before the operator runs: a bad
    // key ends the request before a download starts. The original error stays wrapped inside the
    // new one.
    auto key = agentcore::connection::ExtractBytes(p.Key);
    if (!key)
      return base::fail(base::Error::wrapped_as(fmt::format("bad key: {}", key.error().text()), key.error()));
    return op->DownloadFile(ctx, dir.path, p.Name, p.MorvaneFileID, p.Session, *key, p.Overwrite, elevated);
  }

  base::Result<std::vector<File>> ListDirectory(const base::Context& ctx, ListDirectoryParams p,
                                                bool elevated) override {
    TRY_ASSIGN(DrivePath dir, readablePath(p.DriveID, p.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    TRY_ASSIGN(auto entries, op->ListDirectory(ctx, dir.path, p.ShowHidden, elevated));
    std::vector<File> out;
    if (entries.empty()) return out;
    TRY_ASSIGN(DrivePtr drive, oneDrive(p.DriveID));
    agentcore::users::UserInfo user = sessionUser(ctx);
    // A failure of the store is not the file's (its table may not exist):
    // the rest of the listing goes without statistics rather than asking
    // again for each entry.
    bool askStats = annotationsManager_ != nullptr;
    for (const auto& e : entries) {
      File f = File::From(e, drive->ID, entryPath(e.ID, *drive));
      // Tested before the statistics are asked for, so an entry with a broken name is never used
      // in a query. Path needs no test of its own, as it is cut from the ID.
      if (!base::valid_utf8(f.ID) || !base::valid_utf8(f.Name)) {
        out.push_back(unnamable(std::move(f)));
        continue;
      }
      if (askStats) {
        crud::Annotations query;
        query.DriveID = drive->ID;
        query.Path = f.Path;
        // A manager's query names no user; any other role's query carries the ID of the session
        // user.
        if (user.Role != agentcore::permissions::RoleManager) query.User = user.ID;
        if (auto stats = annotationsManager_->Stats(query)) f.AnnotationStat = *stats;
        else askStats = false;
      }
      out.push_back(std::move(f));
    }
    return out;
  }

  // NewDir is the destination folder and the entry keeps its name: moving "docs\a.txt" to "old"
  // gives "old\a.txt". The operator of the source drive does the move, and the reply is read
  // through the destination drive's operator.
  base::Result<File> Move(const base::Context& ctx, MoveParams p, bool elevated) override {
    // Moving takes the entry away from its drive: that drive must be writable too.
    TRY_ASSIGN(DrivePath source, writablePath(p.DriveID, p.Path));
    TRY_ASSIGN(DrivePath dest, writablePath(p.NewDriveID, p.NewDir));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    if (auto st = op->Move(ctx, source.path, dest.path, elevated); !st)
      return base::fail(fmt::format("could not move file: {}", st.error().text()));
    std::string name = baseName(source.path);
    std::string moved = util::JoinRelativePath(dest.path, name);
    // Unlike in Create, the outcome of the owner change is dropped without a log line; it has no
    // effect on the reply.
    uint32_t id = agentcore::users::GetLinuxID(sessionUser(ctx).ID);
    (void)chownByID(moved, id, id);
    // The same place is named twice: by its full path for the lookup, and by its drive-relative
    // path for the record the client gets.
    return fileFromPath(ctx, moved, p.NewDriveID, util::JoinRelativePath(p.NewDir, name), elevated);
  }

  base::Result<base::Bytes> Read(const base::Context& ctx, ReadParams p, bool elevated) override {
    TRY_ASSIGN(DrivePath file, readablePath(p.DriveID, p.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    // Offset and length go to the operator as the client sent them; no range is checked here.
    return op->Read(ctx, file.path, p.Offset, p.Length, elevated);
  }

  base::Result<File> Rename(const base::Context& ctx, RenameParams p, bool elevated) override {
    TRY_ASSIGN(DrivePath file, writablePath(p.DriveID, p.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    TRY(op->Rename(ctx, file.path, p.NewName, elevated));
    // The new name is put beside the old one in both the full and the relative path. For
    // "docs/a.txt" renamed to "b.txt", windowsDir gives "docs", to which the new name is joined;
    // for a bare "a.txt" it gives "." instead.
    return fileFromPath(ctx, util::JoinRelativePath(windowsDir(file.path), p.NewName), p.DriveID,
                        util::JoinRelativePath(windowsDir(p.Path), p.NewName), elevated);
  }

  // Most trouble with a single path is logged and skipped, while trouble with the request as a
  // whole, such as a bad pattern, too few names or no stream, ends it before anything is copied.
  base::Status Upload(const base::Context& ctx, UploadParams p, bool elevated) override {
    if (p.Paths.empty()) return base::fail("no paths provided");
    TRY_ASSIGN(std::vector<std::string> expanded, cleanPaths(ctx, p.DriveID, p.Paths, elevated));
    // Names are counted against the expanded paths, not the entries sent: one pattern with three
    // matches needs three names. Surplus names are ignored.
    if (p.Names.size() < expanded.size())
      return base::fail(fmt::format("not enough names: {} for {} paths", p.Names.size(), expanded.size()));
    std::vector<std::pair<std::string, std::string>> kept;  // path on the computer, vault name
    // Each path is paired with its name by its position before skipping. If the second of three
    // paths is dropped, the third still gets the third name; counting only the kept paths would
    // shift the names.
    for (size_t i = 0; i < expanded.size(); ++i) {
      if (hasVaultFolder(expanded[i])) {
        log().Warning("Skipping path {}: {}", expanded[i], "the drive's own data folder is not uploaded");
        continue;
      }
      auto rp = readablePath(p.DriveID, expanded[i]);
      if (!rp) {
        log().Warning("Skipping path {}: {}", expanded[i], rp.error().text());
        continue;
      }
      kept.emplace_back(rp->path, p.Names[i]);
    }
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    auto maker = agentcore::connection::StreamMakerFromContext(ctx);
    if (!maker) return base::fail("no stream maker in the request context");
    TRY_ASSIGN(std::shared_ptr<agentcore::connection::Stream> stream, (*maker)(agentcore::connection::StreamWriteOnly));
    // Closes the write side on every way out from here on, including the early returns. On the
    // normal way it runs after the reporter has been joined, so no progress message is sent on a
    // closed stream.
    struct CloseOnExit {
      agentcore::connection::Stream& s;
      ~CloseOnExit() {
        if (auto st = s.CloseWrite(); !st)
          log().Warning("stream {}: failed to close write: {}", s.GID(), st.error().text());
      }
    } closeOnExit{*stream};

    std::vector<std::string> paths;
    for (const auto& k : kept) paths.push_back(k.first);
    // The scan runs even when every path was skipped; the client then still gets a totals message.
    TRY_ASSIGN(agentcore::files::fileops::UploadTargets targets, op->ScanUploadTargets(ctx, paths, true, elevated));
    // The totals go out before the reporter starts, so they precede all progress on the stream. A
    // failure here ends the request, whereas a failed progress message later is only logged and
    // the copying goes on.
    if (auto st = stream->EnqueueMessage(targets.Totals); !st) {
      log().Warning("stream {}: failed to write message: {}", stream->GID(), st.error().text());
      return st;
    }

    std::mutex mu;
    agentcore::files::TransferStats finished;  // guarded by mu
    // The marker sent after each path relies on a send returning only once the reporter has taken
    // the record. With a buffer, the marker could still be waiting behind older records while the
    // totals below are raised.
    base::Channel<agentcore::files::TransferStats> progress(0);
    // The thread uses locals by reference and must be joined before they go. Do not add a return
    // between here and the join: destroying a std::thread that is still joinable terminates the
    // process.
    std::thread reporter([&] {
      while (auto rec = progress.recv()) {
        if (rec->Type == kFlush) continue;
        agentcore::files::TransferStats msg;
        {
          // A record counts from the start of its own path, so the finished paths are added. With
          // 100 bytes finished, a record of 30 goes out as 130. The lock covers only the sum, so a
          // slow stream does not hold up the upload loop on it.
          std::lock_guard lock(mu);
          msg.TransferredBytes = rec->TransferredBytes + finished.TransferredBytes;
          msg.TransferredFiles = rec->TransferredFiles + finished.TransferredFiles;
        }
        if (auto st = stream->EnqueueMessage(msg); !st)
          log().Warning("stream {}: failed to write message: {}", stream->GID(), st.error().text());
      }
    });
    for (const auto& [path, name] : kept) {
      auto r = op->Upload(ctx, path, name, p.Project, p.ParentID, p.Session, &progress, elevated);
      // Once the reporter takes this marker it has sent every record of the
      // path, so adding the path to the finished totals cannot count it twice.
      progress.send(agentcore::files::TransferStats{kFlush, 0, 0});
      // A failed path adds nothing to the finished totals, and the next one is tried. The request
      // still ends in success, so such failures show up only in the log.
      if (!r) {
        log().Error("Uploading error {}: {}", path, r.error().text());
        continue;
      }
      std::lock_guard lock(mu);
      finished.TransferredBytes += r->TransferredBytes;
      finished.TransferredFiles += r->TransferredFiles;
    }
    // Closing ends the reporter's receive loop; joining first would wait forever.
    progress.close();
    reporter.join();
    return {};
  }

  base::Status Write(const base::Context& ctx, WriteParams p, bool elevated) override {
    TRY_ASSIGN(DrivePath file, writablePath(p.DriveID, p.Path));
    TRY_ASSIGN(auto op, operatorOf(p.DriveID));
    return op->Write(ctx, file.path, p.Mode, p.Data, elevated);
  }

 private:
  // The empty ID names no drive.
  base::Result<DrivePtr> oneDrive(const std::string& id) {
    if (id.empty()) return base::fail(storage::ErrDriveDNE());
    return driveManager_->GetDriveByID(id);
  }
  base::Result<agentcore::files::fileops::FileOperatorPtr> operatorOf(const std::string& id) {
    return driveManager_->GetFileOperatorForDrive(id);
  }
  base::Result<DrivePath> readablePath(const std::string& driveID, const std::string& path) {
    TRY_ASSIGN(DrivePtr d, oneDrive(driveID));
    std::string full = util::JoinRelativePath(d->MountPath, path);
    return DrivePath{std::move(d), std::move(full)};
  }
  // The way in for every operation that changes a drive. The read-only flag is tested here and not
  // again in the operations, so a new one that writes must resolve its path through this method
  // and not through readablePath.
  base::Result<DrivePath> writablePath(const std::string& driveID, const std::string& path) {
    TRY_ASSIGN(DrivePtr d, oneDrive(driveID));
    if (d->ReadOnly) return base::fail(agentcore::files::fileops::ErrDestReadOnly());
    std::string full = util::JoinRelativePath(d->MountPath, path);
    return DrivePath{std::move(d), std::move(full)};
  }

  // Reads an entry back after a link, move or rename. The change has been made by then, so an
  // error from this lookup does not mean that nothing happened.
  base::Result<File> fileFromPath(const base::Context& ctx, const std::string& path, const std::string& driveID,
                                  const std::string& relPath, bool elevated) {
    TRY_ASSIGN(auto op, operatorOf(driveID));
    TRY_ASSIGN(agentcore::files::File entry, op->GetFile(ctx, path, elevated));
    return File::From(entry, driveID, relPath);
  }

  // Compares whole segments without regard to case: "docs\.Morvane\x" is caught, "docs\.morvane2"
  // is not. Cleaning the path first brings it into the form that is split.
  static bool hasVaultFolder(const std::string& rel) {
    for (const auto& seg : base::split(util::CleanRelativePath(rel), '\\'))
      if (base::iequals(seg, ".morvane")) return true;
    return false;
  }

  // Entries with "*" become their matches under the drive, in lexical order.
  base::Result<std::vector<std::string>> cleanPaths(const base::Context& ctx, const std::string& driveID,
                                                    const std::vector<std::string>& paths, bool elevated) {
    std::vector<std::string> out;
    for (const auto& entry : paths) {
      // Only "*" starts an expansion. Other entries are passed on without checking that they
      // exist.
      if (entry.find('*') == std::string::npos) {
        out.push_back(entry);
        continue;
      }
      auto matches = glob(ctx, driveID, entry, elevated);
      if (!matches)
        return base::fail(base::Error::wrapped_as(
            fmt::format("error cleaning input paths and/or expanding wildcards: error globbing '{}': {}", entry,
                        matches.error().text()),
            matches.error()));
      out.insert(out.end(), matches->begin(), matches->end());
    }
    return out;
  }

  // Expands a pattern one segment at a time, keeping the relative paths that match so far. For
  // "docs\*.txt", the level goes from the empty path to "docs" and then to the matching entries,
  // such as "docs\a.txt". The order of the result matters, because Upload pairs it with the names
  // by position.
  base::Result<std::vector<std::string>> glob(const base::Context& ctx, const std::string& driveID,
                                              const std::string& pattern, bool elevated) {
    std::string clean = util::CleanRelativePath(pattern);
    std::vector<std::string> segments = clean == "." ? std::vector<std::string>{} : base::split(clean, '\\');
    // All segments are checked before the drive is touched, so a malformed pattern is an error
    // even where nothing could have matched.
    for (const auto& s : segments) TRY(ValidatePattern(s));
    // A missing drive is carried over into op, so the one test below covers both; past it, drive
    // can be dereferenced.
    auto drive = oneDrive(driveID);
    auto op = drive ? operatorOf(driveID)
                    : base::Result<agentcore::files::fileops::FileOperatorPtr>(base::fail(drive.error()));
    if (!op) return std::vector<std::string>{};  // nothing matches on a drive that is not there
    // The empty path stands for the drive's root. A pattern that cleans to "." has no segments and
    // returns just this path.
    std::vector<std::string> level{""};
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& seg = segments[i];
      bool last = i + 1 == segments.size();
      std::vector<std::string> next;
      for (const auto& rel : level) {
        std::string join = rel.empty() ? seg : rel + "\\" + seg;
        if (!HasPatternMeta(seg)) {
          std::string full = util::JoinRelativePath((*drive)->MountPath, join);
          // A plain segment in the middle is taken unchecked, since a wrong one fails at a later
          // listing or lookup. Only the last must be looked up, or a path that does not exist
          // would count as a match.
          if (!last || (*op)->GetFile(ctx, full, elevated)) next.push_back(join);
          continue;
        }
        auto entries = (*op)->ListDirectory(ctx, util::JoinRelativePath((*drive)->MountPath, rel), true, elevated);
        // A folder that is missing or cannot be listed gives no matches and does not fail the
        // whole pattern.
        if (!entries) continue;
        std::vector<std::string> names;
        for (const auto& e : *entries) {
          // Only a directory can have further segments below it, so other entries are dropped
          // before the last segment.
          if (!last && e.Type != agentcore::files::kTypeDirectory) continue;
          TRY_ASSIGN(bool hit, MatchPattern(seg, e.Name));
          if (hit) names.push_back(e.Name);
        }
        // Sorted within each folder, while the folders keep the order of the level before, so the
        // result does not depend on the order in which the operator lists entries.
        std::sort(names.begin(), names.end());
        for (const auto& n : names) next.push_back(rel.empty() ? n : rel + "\\" + n);
      }
      level = std::move(next);
    }
    return level;
  }

  std::shared_ptr<drives::drivemanager::DriveManager> driveManager_;
  std::shared_ptr<AccessDirectoriesManager> accessDirectoriesManager_;  // offered to callers, not read
  // May be null; listings then carry no statistics.
  std::shared_ptr<AnnotationStatsSource> annotationsManager_;
  std::shared_ptr<UserStore> userStore_;    // held, not read
  std::shared_ptr<GroupStore> groupStore_;  // held, not read
  agentcore::users::UserInfo owner_;        // held, not read
  int64_t nextDiskNum_ = 1;                 // held, not read
};

}  // namespace

// Copies the operator's entry and adds the drive ID and path given by the caller. ID stays the
// operator's own, and AnnotationStat stays empty for ListDirectory to fill.
File File::From(const agentcore::files::File& e, std::string driveID, std::string path) {
  File f;
  f.ID = e.ID;
  f.Name = e.Name;
  f.Type = e.Type;
  f.Size = e.Size;
  f.Perm = e.Perm;
  f.ModTime = e.ModTime;
  f.Hidden = e.Hidden;
  f.LinkTarget = e.LinkTarget;
  f.MimeType = e.MimeType;
  f.Error = e.Error;
  f.DriveID = std::move(driveID);
  f.Path = std::move(path);
  return f;
}

// The manager must not be null: the wrapper itself is never null, so the test in ListDirectory
// would not notice. To go without statistics, give NewFileSystem a null source instead.
std::shared_ptr<AnnotationStatsSource> AnnotationStatsOf(std::shared_ptr<crud::AnnotationsManager> manager) {
  return std::make_shared<annotationStats>(std::move(manager));
}

std::shared_ptr<AccessDirectoriesManager> ParentLookupOf(
    std::shared_ptr<accessdirectories::AccessDirectoriesManager> manager) {
  return std::make_shared<parentLookup>(std::move(manager));
}
std::shared_ptr<UserStore> StoreUsers(std::shared_ptr<storage::Store> store) {
  return std::make_shared<storeUsers>(std::move(store));
}

// The drive manager is required, as operations find their drive and operator through it. The
// annotation source may be null.
std::shared_ptr<FileSystem> NewFileSystem(std::shared_ptr<drives::drivemanager::DriveManager> driveManager,
                                          std::shared_ptr<AccessDirectoriesManager> accessDirectoriesManager,
                                          std::shared_ptr<AnnotationStatsSource> annotationsManager,
                                          std::shared_ptr<UserStore> userStore, std::shared_ptr<GroupStore> groupStore,
                                          agentcore::users::UserInfo owner) {
  return std::make_shared<fileSystem>(std::move(driveManager), std::move(accessDirectoriesManager),
                                      std::move(annotationsManager), std::move(userStore), std::move(groupStore),
                                      std::move(owner));
}

}  // namespace vmcontrol::fs
