/*
 * Keeps the stored access directories in step with the permissions and links on the drives.
 * Creating, updating and deleting write the store in the call itself and hand the disk work to
 * background tasks, so their result speaks for the store while disk failures are logged.
 * RefreshPermissions joins the two sides: it applies the stored ACLs of one drive, or of one
 * folder and what lies below it, and creates the links. Folder containment is decided by comparing
 * the forms that normalizePath gives.
 */
#include "vmcontrol/accessdirectories/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "agentcore/logger/logger.h"
#include "agentcore/util/crypto/crypto.h"
#include "base/tasks.h"
#include "base/text.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::accessdirectories {
namespace {

agentcore::logger::Logger& log() { return agentcore::logger::GetLogger(); }

// Has no lock of its own. Apart from the task group its members are set at construction, and
// public calls may overlap with tasks, so the store and the managers behind it must cope with
// calls from several threads.
class accessDirectoriesManager : public AccessDirectoriesManager {
 public:
  accessDirectoriesManager(agentcore::users::UserInfo owner, std::shared_ptr<AccessDirectoryStore> store,
                           std::shared_ptr<drives::drivemanager::DriveManager> driveManager,
                           std::shared_ptr<UserManager> userManager, LinkEnvironment env)
      : owner_(std::move(owner)),
        store_(std::move(store)),
        driveManager_(std::move(driveManager)),
        userManager_(std::move(userManager)),
        env_(std::move(env)) {}

  // All checks come before the store is written: an unknown or raw drive, or an owner whose name
  // has to be looked up and is not found, leaves no record behind. The caller may get the record
  // before the link and the permissions exist.
  base::Result<AccessDirectory> CreateAccessDirectory(CreateAccessDirectoryParams p) override {
    auto id = agentcore::util::crypto::RandomUUID();
    if (!id) return base::fail(base::Error::wrapped_as(fmt::format("{}; failed to generate id", id.error().text()),
                                                       id.error()));
    TRY_ASSIGN(drives::drivemanager::DrivePtr drive, oneDrive(p.DriveID));
    if (drive->Raw) return base::fail("cannot create access directory on raw drive");
    TRY(fillUserAccountNameInACLEntries(p.ACL));
    AccessDirectory dir;
    dir.ID = *id;
    dir.Name = p.Name;
    dir.DriveID = p.DriveID;
    dir.UserHome = p.UserHome;
    dir.ACL = p.ACL;
    dir.Path = util::CleanRelativePath(p.Path);
    dir.localPath = drive->GetFullPath(dir.Path);
    TRY_ASSIGN(AccessDirectory stored, store_->CreateAccessDirectory(dir));
    // The store's answer replaces dir, and localPath is not part of the stored record, so it is
    // carried over by hand.
    stored.localPath = dir.localPath;
    // The task gets its own copy of the record because this call can return before the task runs.
    tasks_.spawn([this, stored] {
      if (auto st = createSymlink(stored); !st)
        log().Warning("failed to create symlink for access directory {}: {}", stored.Name, st.error().text());
    });
    // The path selects this directory and those below it, whose own ACLs have to be applied again
    // after the new parent's.
    tasks_.spawn([this, stored] {
      if (auto st = RefreshPermissions({stored.DriveID, stored.Path}); !st)
        log().Warning("failed to refresh permissions for drive {}: {}", stored.DriveID, st.error().text());
    });
    return stored;
  }

  // The record is read first because both tasks need its name, drive and path, which they could no
  // longer look up once the row is gone. The caller gets the status of the store's deletion; the
  // outcome of the tasks shows up in the log alone.
  base::Status DeleteAccessDirectory(const DeleteAccessDirectoryParams& p) override {
    TRY_ASSIGN(AccessDirectory dir, store_->GetAccessDirectoryByID(p.AccessDirectoryID));
    if (dir.UserHome) return base::fail("cannot delete user home access directory");
    tasks_.spawn([this, dir] {
      if (auto st = deleteSymlink(dir); !st)
        log().Error("failed to delete symlink for access directory {}: {}", dir.Name, st.error().text());
    });
    tasks_.spawn([this, dir] {
      auto drive = oneDrive(dir.DriveID);
      if (!drive) {
        log().Error("failed to get drive for access directory {}: {}", dir.Name, drive.error().text());
        return;
      }
      auto op = driveManager_->GetFileOperatorForDrive(dir.DriveID);
      if (!op) {
        log().Error("failed to get file operator for access directory {}: {}", dir.Name, op.error().text());
        return;
      }
      if (auto st = (*op)->ResetPermissions(base::Context::background(), (*drive)->GetFullPath(dir.Path), false); !st)
        log().Error("failed to reset permissions for access directory {}: {}", dir.Name, st.error().text());
      else
        log().Info("reset permissions for access directory {}", dir.Name);
    });
    return store_->DeleteAccessDirectory(dir.ID);
  }

  base::Status DeleteUserHomeAccessDirectory(const std::string& userID) override {
    return store_->DeleteHomeAccessDirectoryForUser(userID);
  }

  // Rebuilds the ACL of each user home directory from its path. A directory whose user is not
  // found is logged and passed over, so an error is returned only when the list itself cannot be
  // read.
  base::Status FixAccessDirectories() override {
    log().Info("fixing access directories");
    TRY_ASSIGN(auto all, store_->GetAllAccessDirectories());
    for (const auto& dir : all) {
      if (!dir.UserHome) continue;
      log().Info("fixing access directory {}", dir.Name);
      // The last path component is taken as the account name, with either slash as separator:
      // "homes/alice" and "homes\alice" both give "alice", and a path without a slash is used
      // whole. A path that ends in a slash gives "", which is handled as an unknown user below.
      std::string account = dir.Path.substr(dir.Path.find_last_of("\\/") == std::string::npos
                                                ? 0
                                                : dir.Path.find_last_of("\\/") + 1);
      // The store answers an empty name with its oldest user.
      auto user = account.empty() ? base::Result<agentcore::users::UserInfo>(base::fail(agentcore::users::ErrUserDNE()))
                                  : userManager_->GetUserByAccountName(account);
      if (!user) {
        log().Error("failed to find user with account name {}: {}", account, user.error().text());
        continue;
      }
      // Starts from an empty ACL, so the group and user entries stored so far are dropped and the
      // owner with full control is what remains.
      agentcore::acls::ACL acl;
      acl.Owner = {
          0, "", std::string(agentcore::acls::kOwnerTag), user->AccountName, user->ID, agentcore::acls::AclFullControl};
      if (auto st = store_->UpdateAccessDirectoryACL(dir.ID, acl); !st)
        log().Error("failed to update acl for access directory {}: {}", dir.Name, st.error().text());
      log().Info("fixed user home access directory {}", dir.Name);
    }
    return {};
  }

  base::Status FixEntriesOfDeletedUser(const std::string& newOwnerID, const std::string& newOwnerName,
                                       const std::string& deletedUserID) override {
    return store_->FixEntriesOfDeletedUser(newOwnerID, newOwnerName, deletedUserID);
  }

  // Without a user ID this lists the directories of all users with permission 0, as there is
  // nobody to work out permissions for. With one it lists that user's directories and the
  // permissions they have on each. Either way, directories whose drive cannot be looked up are
  // left out of the answer but stay in the store.
  base::Result<std::vector<UserAccessDirectory>> GetAccessDirectories(const ListAccessDirectoryParams& p) override {
    std::vector<UserAccessDirectory> out;
    if (p.UserID.empty()) {
      TRY_ASSIGN(auto all, store_->GetAllAccessDirectories());
      for (const auto& d : all)
        if (active(d)) out.push_back(withPerms(d, 0));
      return out;
    }
    TRY_ASSIGN(auto mine, store_->GetAccessDirectoriesForUser(p.UserID));
    std::vector<AccessDirectory> kept;
    for (auto& d : mine)
      if (active(d)) kept.push_back(std::move(d));
    TRY_ASSIGN(auto groups, store_->GetGroupsForUser(p.UserID));
    std::vector<std::string> ids;
    for (const auto& g : groups) ids.push_back(g.ID);
    // The user's own ID joins the group IDs, so entries made out to the user count in the union as
    // well as those of the groups. The owner skips the union and gets full control whatever the
    // entries say.
    ids.push_back(p.UserID);
    for (const auto& d : kept)
      out.push_back(withPerms(d, d.ACL.Owner.ObjectID == p.UserID ? agentcore::acls::AclFullControl
                                                                  : d.ACL.GetUnionOfPermsForMultipleIds(ids)));
    return out;
  }

  // Finds the closest directory at or above the path by its longest matching prefix. For
  // "docs/a/b" the form is "/docs/a/b/": "docs" matches with 6 characters, "docs/a" wins with 8,
  // and "doc" fails because "/doc/" is no prefix. A directory at the drive's root has the form "/"
  // and matches as a last resort. No match gives an empty optional, not an error.
  base::Result<std::optional<AccessDirectory>> GetParentAccessDirectory(const std::string& driveID,
                                                                        const std::string& path) override {
    std::string wanted = normalizePath(util::CleanRelativePath(path));
    TRY_ASSIGN(auto dirs, store_->GetAccessDirectoriesForDrive(driveID));
    std::optional<AccessDirectory> best;
    size_t bestLen = 0;
    for (auto& d : dirs) {
      std::string form = normalizePath(d.Path);
      if (!wanted.starts_with(form)) continue;
      if (!best || form.size() > bestLen) {
        bestLen = form.size();
        best = std::move(d);
      }
    }
    return best;
  }

  // Starts one task per drive and returns without waiting, so an error here means that the drives
  // could not be listed. Each task holds a copy of the ID, since the list is gone when this
  // returns.
  base::Status RefreshAllPermissions() override {
    TRY_ASSIGN(auto drives, driveManager_->GetDrives());
    for (const auto& d : drives) {
      if (d.Raw) continue;
      tasks_.spawn([this, id = d.ID] {
        if (auto st = RefreshPermissions({id, ""}); !st)
          log().Warning("failed to refresh permissions for drive {}: {}", id, st.error().text());
      });
    }
    return {};
  }

  // A directory that fails is logged and the rest go on, so success means that the pass ran, not
  // that each ACL was applied. Errors come from looking up the drive, its file operator or the
  // stored directories.
  base::Status RefreshPermissions(const RefreshPermissionsParams& p) override {
    TRY_ASSIGN(drives::drivemanager::DrivePtr drive, oneDrive(p.DriveID));
    TRY_ASSIGN(agentcore::files::fileops::FileOperatorPtr op, driveManager_->GetFileOperatorForDrive(p.DriveID));
    if (drive->Raw) {
      log().Info("skipping refresh permissions for raw drive {}", p.DriveID);
      return {};
    }
    TRY_ASSIGN(auto dirs, store_->GetAccessDirectoriesForDrive(p.DriveID));
    // "docs" becomes "/docs/" and selects "docs" and "docs/a" but not "docs2"; the empty path
    // becomes "/" and selects the whole drive.
    std::string below = normalizePath(p.Path);
    std::vector<AccessDirectory> selected;
    for (auto& d : dirs)
      if (normalizePath(d.Path).starts_with(below)) selected.push_back(std::move(d));
    // Applying a folder's ACL resets everything below it: parents go first.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const AccessDirectory& a, const AccessDirectory& b) { return a.Path.size() < b.Path.size(); });
    // Sorting by length is enough to put parents first, since a folder's path is a prefix of those
    // below it: "docs" (4) comes before "docs/a" (6). Unrelated folders may come in either order.
    for (auto& d : selected) {
      d.localPath = drive->GetFullPath(d.Path);
      // An ACL without an owner would leave the folder to the system
      // accounts alone; such a directory only gets its link.
      if (!d.ACL.Owner.ObjectID.empty()) {
        log().Debug("applying permissions for access directory {}", d.Name);
        if (auto st = op->ApplyPermission(base::Context::background(), d.localPath, drive->ReadOnly, d.ACL, true, false);
            !st)
          log().Error("failed to apply permissions for access directory {}: {}", d.Name, st.error().text());
      }
      (void)createSymlink(d);  // a link already in place stays
    }
    log().Info("completed permissions for drive {}", p.DriveID);
    return {};
  }

  // An empty name or an absent ACL leaves that part as it is. The two updates are separate writes:
  // when one fails, the call returns its error although the other may already be stored.
  base::Result<AccessDirectory> UpdateAccessDirectory(UpdateAccessDirectoryParams p) override {
    TRY_ASSIGN(AccessDirectory dir, store_->GetAccessDirectoryByID(p.AccessDirectoryID));
    if (dir.UserHome) return base::fail("cannot update user home access directory");
    // Runs before either update, so an owner that cannot be resolved stops the call with nothing
    // changed.
    if (p.ACL) TRY(fillUserAccountNameInACLEntries(*p.ACL));
    // A copy, because the name update may change dir.Name while the ACL update reads the name for
    // its log line.
    const std::string oldName = dir.Name;
    std::optional<base::Error> nameErr, aclErr;
    // Both at once; the group joins the first also when the second cannot start.
    base::TaskGroup updates;
    // The two tasks need no lock because they write different variables: this one nameErr and
    // dir.Name, the other aclErr and dir.ACL. A new shared variable would break that.
    updates.spawn([&] {
      if (p.Name.empty()) return;
      if (auto st = store_->UpdateAccessDirectoryName(dir.ID, p.Name); !st) {
        log().Error("failed to update name for access directory {}: {}", oldName, st.error().text());
        nameErr = base::Error::wrapped_as(fmt::format("{}; failed to update name", st.error().text()), st.error());
      } else {
        dir.Name = p.Name;
      }
    });
    updates.spawn([&] {
      if (!p.ACL) return;
      if (auto st = store_->UpdateAccessDirectoryACL(dir.ID, *p.ACL); !st) {
        log().Error("failed to update acl for access directory {}: {}", oldName, st.error().text());
        aclErr = base::Error::wrapped_as(fmt::format("{}; failed to update acl", st.error().text()), st.error());
      } else {
        dir.ACL = *p.ACL;
      }
    });
    // The errors and dir may be read only after this; the tasks also refer to locals of this call.
    updates.join_all();
    // Runs even when an update failed, since the other one may have changed the store. It reads
    // the ACLs from there again, so drive and path are all it needs.
    tasks_.spawn([this, driveID = dir.DriveID, path = dir.Path] {
      if (auto st = RefreshPermissions({driveID, path}); !st)
        log().Error("failed to refresh permissions for drive {}: {}", driveID, st.error().text());
    });
    std::vector<base::Error> errs;
    if (nameErr) errs.push_back(*nameErr);
    if (aclErr) errs.push_back(*aclErr);
    if (!errs.empty()) return base::fail(base::Error::join(std::move(errs)));
    return dir;
  }

 private:
  // The drive an operation on one drive names; the empty ID names none.
  base::Result<drives::drivemanager::DrivePtr> oneDrive(const std::string& id) {
    if (id.empty()) return base::fail(drives::ErrDriveDNE());
    return driveManager_->GetDriveByID(id);
  }

  // Any failed lookup counts as inactive, not only a missing drive.
  bool active(const AccessDirectory& d) { return static_cast<bool>(oneDrive(d.DriveID)); }

  // The values are matched by position, so their order must follow the field order of
  // UserAccessDirectory.
  static UserAccessDirectory withPerms(const AccessDirectory& d, agentcore::acls::Permission perms) {
    return UserAccessDirectory{d.ID, d.Name, d.DriveID, d.Path, d.ACLID, d.ACL, d.UserHome, d.CreatedAt, d.UpdatedAt,
                               perms};
  }

  // Looks up names for entries that carry just an ID. Groups and users that are not found stay as
  // they are, while an owner that is not found is an error. Entries that already have a name keep
  // it unchecked, and their tag is not touched either.
  base::Status fillUserAccountNameInACLEntries(agentcore::acls::ACL& acl) {
    // Empty IDs are never looked up: the store answers them with its
    // oldest row.
    for (auto& g : acl.Groups) {
      if (!g.ObjectName.empty() || g.ObjectID.empty()) continue;
      if (auto found = userManager_->GetGroupByID(g.ObjectID)) {
        g.ObjectName = found->Name;
        g.ObjectTag = std::string(agentcore::acls::kGroupsTag);
      }
    }
    for (auto& u : acl.Users) {
      if (!u.ObjectName.empty() || u.ObjectID.empty()) continue;
      if (auto found = userManager_->GetUserByID(u.ObjectID)) {
        u.ObjectName = found->AccountName;
        u.ObjectTag = std::string(agentcore::acls::kUsersTag);
      }
    }
    if (acl.Owner.ObjectName.empty() && !acl.Owner.ObjectID.empty()) {
      auto found = userManager_->GetUserByID(acl.Owner.ObjectID);
      if (!found)
        return base::fail(base::Error::wrapped_as(
            fmt::format("failed to find user with id {}: {}", acl.Owner.ObjectID, found.error().text()),
            found.error()));
      acl.Owner.ObjectName = found->AccountName;
    }
    // The owner's tag is set in every successful case, even when the ACL names no owner.
    acl.Owner.ObjectTag = std::string(agentcore::acls::kOwnerTag);
    return {};
  }

  // The host path of the directory's link, strictly inside the link folder.
  base::Result<std::string> linkHostPath(const AccessDirectory& d) {
    TRY_ASSIGN(std::string folder, env_.mapper.ToHost(env_.linkFolder));
    std::string link = env_.linkFolder + "/" + TitleCase(d.Name);
    auto host = env_.mapper.ToHost(link);
    // The closing slash keeps neighbours out: with the folder /run/links, the path /run/links2/a
    // does not start with /run/links/. The size check refuses the folder itself, which an empty
    // directory name could otherwise lead to.
    std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    if (!host || !host->starts_with(prefix) || host->size() == prefix.size())
      return base::fail(fmt::format("link of access directory {} would not lie inside {}", base::quote(d.Name),
                                    env_.linkFolder));
    return *host;
  }

  // Link, drive root and target are all mapped to host paths first; if one cannot be mapped, the
  // call ends before the disk is touched.
  base::Status createSymlink(const AccessDirectory& d) {
    TRY_ASSIGN(std::string link, linkHostPath(d));
    TRY_ASSIGN(drives::drivemanager::DrivePtr drive, oneDrive(d.DriveID));
    TRY_ASSIGN(std::string root, env_.mapper.ToHost(drive->MountPath));
    TRY_ASSIGN(std::string target, env_.mapper.ToHost(drive->GetFullPath(d.Path)));
    return util::CreateSymlink(root, target, link);
  }

  base::Status deleteSymlink(const AccessDirectory& d) {
    TRY_ASSIGN(std::string link, linkHostPath(d));
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone is still found and can be
    // removed.
    if (::lstat(link.c_str(), &st) != 0) return base::fail("symlink does not exist");
    // Another directory of the same title-cased name, or anything that is
    // no link, is not ours to remove.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    auto drive = oneDrive(d.DriveID);
    auto mine = drive ? env_.mapper.ToHost((*drive)->GetFullPath(d.Path)) : base::Result<std::string>{};
    // The comparison works on the text of the paths, so the target need not exist; "/data/./x" and
    // "/data/x" count as equal.
    if (!S_ISLNK(st.st_mode) || ec || !mine || target.lexically_normal() != std::filesystem::path(*mine).lexically_normal())
      return base::fail(fmt::format("{} is not the link of access directory {}", link, base::quote(d.Name)));
    return util::RemoveSymlink(link);
  }

  agentcore::users::UserInfo owner_;  // held, not read
  std::shared_ptr<AccessDirectoryStore> store_;
  std::shared_ptr<drives::drivemanager::DriveManager> driveManager_;
  std::shared_ptr<UserManager> userManager_;
  LinkEnvironment env_;
  base::TaskGroup tasks_;  // last: joined before the members its tasks use go
};

}  // namespace

// The way back from withPerms: the permissions are dropped, and localPath stays empty because the
// source has none.
AccessDirectory UserAccessDirectory::Directory() const {
  AccessDirectory d;
  d.ID = ID;
  d.Name = Name;
  d.DriveID = DriveID;
  d.Path = Path;
  d.ACLID = ACLID;
  d.ACL = ACL;
  d.UserHome = UserHome;
  d.CreatedAt = CreatedAt;
  d.UpdatedAt = UpdatedAt;
  return d;
}

std::shared_ptr<AccessDirectoriesManager> NewAccessDirectoriesManager(
    agentcore::users::UserInfo owner, std::shared_ptr<AccessDirectoryStore> store,
    std::shared_ptr<drives::drivemanager::DriveManager> driveManager, std::shared_ptr<UserManager> userManager,
    LinkEnvironment env) {
  return std::make_shared<accessDirectoriesManager>(std::move(owner), std::move(store), std::move(driveManager),
                                                    std::move(userManager), std::move(env));
}

// Brings a path into the form used for prefix tests: "" gives "/", and "docs\a" gives "/docs/a/".
// The closing slash makes a prefix end at a folder border. Dots and doubled slashes are not
// resolved, and letter case is kept, so paths that differ in these do not match.
std::string normalizePath(const std::string& path) {
  std::string s = path;
  for (auto& c : s)
    if (c == '\\') c = '/';
  if (s.empty()) return "/";
  if (s.back() != '/') s += '/';
  if (s.front() != '/') s.insert(s.begin(), '/');
  return s;
}

// Capitalises each word and lowers the rest: "my DOCS" gives "My Docs". Names that differ only in
// case therefore share one link name, which is why deleteSymlink compares the target. The root
// locale keeps the result independent of the host's language settings, so a link is found again
// under the same name.
std::string TitleCase(const std::string& name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  text.toTitle(nullptr, icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace vmcontrol::accessdirectories
