/*
 * Carries out file requests on the computer's own drives, through an operator that the registry
 * builds under the key "native". A typical request checks the name, joins it to its folder, lets
 * fsFromCtx pick the file system that matches the caller's rights, and then works only through
 * that object. Permission and hidden-flag requests take another way: they turn the path into a
 * host path with the mapper and call the platform directly. Uploads, scans and downloads are
 * handed on to the vault functions together with the chosen file system. Failures come back as
 * values, with shared errors such as ErrPathDNE for the cases a caller may want to tell apart.
 */
#include "vmcontrol/files/fileops/native.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "agentcore/files/fileops/errors.h"
#include "agentcore/logger/logger.h"
#include "platform/security/winapi.h"
#include "platform/system/file_attributes.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/files/fileops/native_vault.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::files::fileops {

using agentcore::files::fileops::ErrEmptyFileName;
using agentcore::files::fileops::ErrFileExists;
using agentcore::files::fileops::ErrInvalidFileName;
using agentcore::files::fileops::ErrIsDirectory;
using agentcore::files::fileops::ErrNotADirectory;
using agentcore::files::fileops::ErrPathDNE;
using agentcore::files::fileops::File;
using agentcore::files::fileops::FileMode;
using agentcore::files::fileops::FileOperator;
using agentcore::files::fileops::FileOperatorPtr;
using agentcore::files::fileops::FileOperatorRegistry;
using agentcore::files::fileops::FileTransferStats;
using agentcore::files::fileops::TransferStats;
using agentcore::files::fileops::UploadTargets;

namespace {

using Ctx = base::Context;
// Read, write and execute for owner and group, nothing for others; used for new files and folders
// alike.
constexpr uint32_t kCreatePerm = 0770;

// Returns the bare unexpected value, which converts to a Status as well as to a Result of another
// type. That lets one helper serve methods with different return types, and lets both arms of a
// conditional have the same type.
std::unexpected<base::Error> fail_with(const base::Error& e) { return base::fail(e); }

// "<text><cause>", keeping cause reachable.
base::Error wrapf(const std::string& text, base::Error cause) {
  // The text must be built before cause is moved from in the next statement; the other way round
  // it would be read from an emptied error.
  std::string full = text + cause.text();
  return base::Error::wrapped_as(std::move(full), std::move(cause));
}

// Keeps the trailing separator, so "C:\a\b.txt" gives "C:\a\". A path with no separator gives an
// empty string. Both kinds of slash count, whichever comes last.
std::string folder_of(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return "";
  return path.substr(0, pos + 1);
}

// The part after the last slash of either kind: "C:\a\b.txt" gives "b.txt". A path without a
// separator is returned whole, and one that ends in a separator gives an empty name.
std::string last_element(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Log text only. Users appear as a count and groups in full, for example "{owner:bob users:2
// groups:[ {GroupObj System 40} ] other:0}". The doubled braces in the formats are fmt's escape
// for literal ones.
std::string acl_text(const agentcore::acls::ACL& acl) {
  std::string groups;
  for (const auto& g : acl.Groups) groups += fmt::format(" {{{} {} {}}}", g.ObjectTag, g.ObjectName, g.Perms);
  return fmt::format("{{owner:{} users:{} groups:[{} ] other:{}}}", acl.Owner.ObjectName, acl.Users.size(), groups,
                     acl.OtherPerms);
}

// One operator per NewNativeFileOperator call. Its two members are set in the constructor and not
// reassigned afterwards, so requests share the agent-rights file system and the collaborators
// without a lock here. Methods that leave their bool parameter unnamed ignore elevation.
class nativefileOperator : public FileOperator {
 public:
  explicit nativefileOperator(NativeDeps deps) : deps_(std::move(deps)), osFS_(NewOSFileSystem(deps_.mapper)) {}

  // The extension is appended without looking at the name, so "tool.exe" would become
  // "tool.exe.exe"; callers pass the bare name.
  std::string AddExecutableExtension(const Ctx&, const std::string& name, bool) override { return name + ".exe"; }

  base::Status ApplyPermission(const Ctx&, const std::string& path, bool readOnly,
                               const agentcore::acls::ACL& callerACL, bool driverFlag, bool) override {
    // A read-only request succeeds without touching the permissions, so neither the caller's
    // entries nor the two added below are applied.
    if (readOnly) return {};
    // The caller's record stays as it is: the added entries are ours.
    agentcore::acls::ACL acl = callerACL;
    // Both entries go behind the caller's own groups, with no search for an entry of the same
    // name.
    for (const char* name : {"Administrators", "System"}) {
      agentcore::acls::Entry e;
      e.ObjectTag = "GroupObj";
      e.ObjectName = name;
      e.Perms = 40;
      acl.Groups.push_back(e);
    }
    agentcore::logger::GetLogger().Debug("Applying permissions for {}: {}", path, acl_text(acl));
    // The driver works on host paths, so the agent's path is translated first; when that fails, no
    // permission is changed. The driver pointer is used without a test and must be set in the
    // deps.
    TRY_ASSIGN(std::string host, HostPathInDrive(deps_.mapper, "setacl", path, true));
    return deps_.aclsPermissionsDriver->SetACL(host, &acl, driverFlag);
  }

  // Works on the ".morvane" entry below rootPath, not on rootPath itself. The security interface
  // is tested first because it is dereferenced in the final call.
  base::Status ApplySystemPermissions(const Ctx&, const std::string& rootPath, bool) override {
    if (!deps_.security) return base::fail("fileoperator: no security interface to set permissions with");
    std::string target = util::JoinRelativePath(rootPath, ".morvane");
    TRY_ASSIGN(std::string host, HostPathInDrive(deps_.mapper, "setacl", target, true));
    return platform::security::winapi::SetFilePermissions(
        *deps_.security, "Administrator", {"NT AUTHORITY\\SYSTEM", "Administrator"}, {},
        platform::security::GENERIC_ALL, host, platform::security::SET_ACCESS, 1, true);
  }

  base::Status Create(const Ctx& ctx, const std::string& folderPath, const std::string& name, const FileMode& mode,
                      bool elevated) override {
    TRY(validateFileName(name));
    std::string full = util::JoinRelativePath(folderPath, name);
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    auto st = fs->Stat(full);
    if (!st) {
      // Only a definite "does not exist" leads to creation, with empty content at offset 0.
      // Another Stat failure, such as a refused access, is passed on, since it does not show that
      // the name is free.
      if (IsNotExist(st.error())) return fs->WriteFile(full, {}, kCreatePerm, 0);
      return fail_with(st.error());
    }
    if (mode == agentcore::files::kModeOverwrite) return fail_with(ErrFileExists());
    return {};
  }

  base::Result<File> CreateDirectory(const Ctx& ctx, const std::string& parentPath, const std::string& name,
                                     bool elevated) override {
    TRY(validateFileName(name));
    std::string full = util::JoinRelativePath(parentPath, name);
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    // The parent is looked at first so that a missing parent and a parent that is a file get their
    // own errors, instead of whatever Mkdir would report for them.
    auto parent = fs->Stat(parentPath);
    if (!parent) {
      if (IsNotExist(parent.error())) return fail_with(ErrPathDNE());
      return base::fail(wrapf("failed to stat parent directory: ", parent.error()));
    }
    if (!parent->isDir) return fail_with(ErrNotADirectory());
    if (auto made = fs->Mkdir(full, kCreatePerm); !made)
      return base::fail(wrapf("failed to create directory: ", made.error()));
    // The new folder is read back, so the returned record describes what is on the drive and not
    // what was asked for.
    TRY_ASSIGN(fileInfo info, fs->Stat(full));
    return fileFromInfo(full, info);
  }

  base::Status CreateSymlink(const Ctx& ctx, const std::string& targetPath, const std::string& linkPath,
                             bool elevated) override {
    // The target is checked before a file system is chosen, so the check holds for elevated and
    // per-user requests alike.
    TRY(CheckLinkTarget(deps_.mapper, targetPath, linkPath));
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    return fs->Symlink(targetPath, linkPath);
  }

  // A non-folder is removed whatever recurse says. A folder needs recurse even when it is empty;
  // without it the request fails with ErrIsDirectory and nothing is removed.
  base::Status Delete(const Ctx& ctx, const std::string& path, bool recurse, bool elevated) override {
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    auto st = fs->Stat(path);
    if (!st) return IsNotExist(st.error()) ? fail_with(ErrPathDNE()) : fail_with(st.error());
    if (!st->isDir) return fs->Remove(path);
    if (recurse) return fs->RemoveAll(path);
    return fail_with(ErrIsDirectory());
  }

  base::Result<FileTransferStats> DownloadFile(const Ctx& ctx, const std::string& folderPath, const std::string& name,
                                               const std::string& vaultFileID, const std::string& backendSession,
                                               const base::Bytes& key, bool overwrite, bool elevated) override {
    // A bad name fails before a per-user process is started for it.
    TRY(validateFileName(name));
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    return DownloadToDrive(ctx, *fs, folderPath, name, vaultFileID, backendSession, key, overwrite);
  }

  base::Result<File> GetFile(const Ctx& ctx, const std::string& path, bool elevated) override {
    auto fs = fsFromCtx(ctx, elevated);
    if (!fs) return base::fail(wrapf("fileoperator: ", fs.error()));
    // Lstat describes a link itself instead of what it points to, so a link can be reported as one
    // even when its target is gone.
    auto info = (*fs)->Lstat(path);
    if (!info) return base::fail(wrapf("fileoperator: failed to stat path: " + path + ": ", info.error()));
    File f = fileFromInfo(path, *info);
    if (f.Type == agentcore::files::kTypeSymlink) {
      // An unreadable link target is not an error here: the record is still returned, with
      // LinkTarget left unset.
      if (auto target = (*fs)->Readlink(path)) f.LinkTarget = *target;
    }
    return f;
  }

  base::Result<std::string> HideFile(const Ctx&, const std::string& path, bool) override {
    return setHidden(path, true);
  }
  base::Result<std::string> UnhideFile(const Ctx&, const std::string& path, bool) override {
    return setHidden(path, false);
  }

  base::Result<std::vector<File>> ListDirectory(const Ctx& ctx, const std::string& path, bool showHidden,
                                                bool elevated) override {
    auto& log = agentcore::logger::GetLogger();
    log.Debug("ListDirectory: path=\"{}\" showHidden={}", path, showHidden);
    auto fs = fsFromCtx(ctx, elevated);
    if (!fs) {
      log.Error("ListDirectory: failed to get file system for path=\"{}\": {}", path, fs.error().text());
      return fail_with(fs.error());
    }
    auto info = (*fs)->Lstat(path);
    if (!info) {
      if (!IsNotExist(info.error())) return fail_with(info.error());
      log.Debug("ListDirectory: path=\"{}\" does not exist", path);
      return fail_with(ErrPathDNE());
    }
    if (!info->isDir) {
      log.Debug("ListDirectory: path=\"{}\" is not a directory", path);
      return fail_with(ErrNotADirectory());
    }
    auto entries = (*fs)->ReadDir(path);
    if (!entries) {
      log.Error("ListDirectory: ReadDir failed for path=\"{}\": {}", path, entries.error().text());
      return fail_with(entries.error());
    }
    log.Debug("ListDirectory: path=\"{}\" has {} raw entries", path, entries->size());
    std::vector<File> out;
    for (const auto& e : *entries) {
      std::string full = util::JoinRelativePath(path, e.name);
      // ReadDir may already have supplied the entry's details; Lstat is called only for entries
      // without them, which saves a call per entry.
      auto st = e.info ? base::Result<fileInfo>(*e.info) : (*fs)->Lstat(full);
      if (!st) {
        log.Warning("ListDirectory: lstat failed for entry \"{}\": {}", full, st.error().text());
        // One unreadable entry does not fail the listing. It stays in the result with an unknown
        // type and the error text, and since its hidden flag cannot be known, the showHidden
        // filter is not applied to it.
        out.push_back(
            File{.ID = full, .Name = e.name, .Type = agentcore::files::kTypeUnknown, .Error = st.error().text()});
        continue;
      }
      File f = fileFromInfo(full, *st);
      // The directory entry's own link mark wins over the type derived from the details, so the
      // entry is shown as a link whatever fileFromInfo made of it.
      if (e.isSymlink) {
        f.Type = agentcore::files::kTypeSymlink;
        if (auto target = (*fs)->Readlink(full)) f.LinkTarget = *target;
        else log.Warning("ListDirectory: readlink failed for symlink \"{}\": {}", full, target.error().text());
      }
      if (showHidden || !f.Hidden) out.push_back(std::move(f));
    }
    log.Debug("ListDirectory: path=\"{}\" returning {} entries", path, out.size());
    return out;
  }

  base::Status Move(const Ctx& ctx, const std::string& sourcePath, const std::string& destinationFolder,
                    bool elevated) override {
    // The entry keeps its name: moving "C:\a\b.txt" to "D:\c" checks for and creates "b.txt" below
    // "D:\c". An entry already there is not replaced.
    std::string destination = util::JoinRelativePath(destinationFolder, last_element(sourcePath));
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    auto st = fs->Stat(destination);
    if (st) return fail_with(ErrFileExists());
    if (!IsNotExist(st.error())) return fail_with(st.error());
    // Needed for elevated moves too, which fsFromCtx lets through without a session: the log line
    // below dereferences the session's user.
    auto session = agentcore::connection::SessionFromContext(ctx);
    if (!session || !session->User) return base::fail("fileoperator: no session in context");
    // The command is kept for the log; the move itself takes the two paths
    // as separate arguments, with the rights of the file system chosen above.
    agentcore::logger::GetLogger().Debug("Move: {} (account \"{}\")", MoveCommand(sourcePath, destinationFolder),
                                         session->User->AccountName);
    if (auto moved = fs->Rename(sourcePath, destination); !moved)
      return base::fail(wrapf("failed to move file to different device: ", moved.error()));
    return {};
  }

  base::Result<base::Bytes> Read(const Ctx& ctx, const std::string& path, uint64_t offset, uint64_t length,
                                 bool elevated) override {
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    // No file reaches past 2^63 - 1: such an offset is past the end, where
    // as a signed number it would read from the start.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      // A zero-length read succeeds with no bytes even past the end; a read that wants data gets
      // end-of-file.
      if (length > 0) return base::fail(base::eof_error());
      return base::Bytes{};
    }
    // The length is capped before the cast, because a value above INT64_MAX would turn negative:
    // 2^64 - 1 would arrive as -1.
    return fs->ReadFile(path, static_cast<int64_t>(offset),
                        static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX)));
  }

  base::Status Rename(const Ctx& ctx, const std::string& path, const std::string& newName, bool elevated) override {
    TRY(validateFileName(newName));
    std::string newPath = util::JoinRelativePath(folder_of(path), newName);
    // Renaming to the same name succeeds at once. Without this test the Stat below would find the
    // entry itself and report ErrFileExists.
    if (newPath == path) return {};
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    auto st = fs->Stat(newPath);
    if (st) return fail_with(ErrFileExists());
    if (!IsNotExist(st.error())) return fail_with(st.error());
    auto renamed = fs->Rename(path, newPath);
    // The new name was found free above, so a not-found error here is reported as the source path
    // not existing.
    if (!renamed && IsNotExist(renamed.error())) return fail_with(ErrPathDNE());
    return renamed;
  }

  base::Status ResetPermissions(const Ctx&, const std::string& path, bool) override {
    TRY_ASSIGN(std::string host, HostPathInDrive(deps_.mapper, "removeacl", path, true));
    return deps_.aclsPermissionsDriver->RemoveACL(host, true);
  }

  base::Result<UploadTargets> ScanUploadTargets(const Ctx& ctx, const std::vector<std::string>& paths,
                                                bool includeHidden, bool elevated) override {
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    return ScanTrees(*fs, ProtectedFolders(deps_.mapper), paths, includeHidden);
  }

  // Read with the request's rights: a request that is not elevated uploads
  // only what its user may read.
  base::Result<TransferStats> Upload(const Ctx& ctx, const std::string& localPath, const std::string& name,
                                     const std::string& project, const std::string& parentFolderID,
                                     const std::string& backendSession, base::Channel<TransferStats>* progress,
                                     bool elevated) override {
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    return UploadTree(ctx, *fs, ProtectedFolders(deps_.mapper), localPath, name, project, parentFolderID,
                      backendSession, progress);
  }

  base::Status Write(const Ctx& ctx, const std::string& path, const FileMode& mode, const base::Bytes& data,
                     bool elevated) override {
    TRY_ASSIGN(auto fs, fsFromCtx(ctx, elevated));
    int64_t offset = 0;
    // Append writes at the current size: 30 bytes added to a 120-byte file land at offsets 120 to
    // 149. A file that does not exist yet starts at 0; another Stat error stops the write, since
    // the end is then unknown.
    if (mode == agentcore::files::kModeAppend) {
      auto st = fs->Stat(path);
      if (st) offset = st->size;
      else if (!IsNotExist(st.error())) return fail_with(st.error());
    }
    return fs->WriteFile(path, data, kCreatePerm, offset);
  }

 private:
  // The one place where a request's rights are chosen. Elevated requests get the shared
  // agent-rights file system and need no session. Others need a session user and a per-user
  // provider, and fail when either is absent; they do not fall back to the agent's rights.
  base::Result<std::shared_ptr<fileSystem>> fsFromCtx(const Ctx& ctx, bool elevated) {
    if (elevated) return osFS_;
    auto session = agentcore::connection::SessionFromContext(ctx);
    if (!session || !session->User) return base::fail("finger: no session in context");
    if (!deps_.userFileSystems) return base::fail("finger: per-user file system not available");
    return deps_.userFileSystems->ForAccount(ctx, session->User->AccountName);
  }

  // Reads the attributes, changes the hidden bit alone and writes them back, so the other
  // attributes survive. On success it returns the path as the agent named it, not the host path.
  base::Result<std::string> setHidden(const std::string& path, bool hidden) {
    // A NUL inside the path would end it early wherever it is passed on as a C string, so it is
    // refused before the path is translated.
    if (path.find('\0') != std::string::npos)
      return base::fail(wrapf("failed to convert path to UTF-16: ", base::Error("invalid argument")));
    auto host = HostPathInDrive(deps_.mapper, "getfileattributes", path, true);
    if (!host) return base::fail(wrapf("failed to get file attributes: ", host.error()));
    auto attrs = platform::system::GetFileAttributes(*host);
    if (!attrs) return base::fail(wrapf("failed to get file attributes: ", attrs.error()));
    bool isHidden = (*attrs & platform::system::kFileAttributeHidden) != 0;
    // Hiding what is already hidden, or the reverse, succeeds without a write.
    if (isHidden == hidden) return path;
    uint32_t next =
        hidden ? (*attrs | platform::system::kFileAttributeHidden) : (*attrs & ~platform::system::kFileAttributeHidden);
    if (auto set = platform::system::SetFileAttributes(*host, next); !set)
      return base::fail(wrapf("failed to set file attributes: ", set.error()));
    return path;
  }

  // Must stay declared before osFS_: members are initialized in declaration order, and osFS_ is
  // built from deps_.mapper after the constructor's argument has been moved into deps_.
  NativeDeps deps_;
  std::shared_ptr<fileSystem> osFS_;
};

}  // namespace

base::Status validateFileName(const std::string& name) {
  if (name.empty()) return fail_with(ErrEmptyFileName());
  // The match is anywhere in the name, so "a..b" is refused as well as "..". Refusing both slashes
  // keeps a joined name a single element below its folder.
  for (const char* bad : {"/", "\\", "<", "..", "{}"})
    if (name.find(bad) != std::string::npos) return fail_with(ErrInvalidFileName());
  return {};
}

// Works byte by byte and copies what is not a quote unchanged: it's becomes 'it''s'. PowerShell
// accepts the curly single quotes as string delimiters too, so leaving them undoubled would let
// one end the literal.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (text[i] == '\'') {
      out += "''";
    } else if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string q = text.substr(i, 3);
      out += q + q;
      // Skips two bytes here and the third through the loop's own increment, so the three-byte
      // character is not looked at again.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

// Builds text such as Move-Item -LiteralPath 'C:\a\b.txt' -Destination 'D:\c'. Move only logs it;
// the entry itself is moved by the file system's Rename.
std::string MoveCommand(const std::string& sourcePath, const std::string& destinationFolder) {
  return "Move-Item -LiteralPath " + shellQuote(sourcePath) + " -Destination " + shellQuote(destinationFolder);
}

FileOperatorPtr NewNativeFileOperator(NativeDeps deps) { return std::make_shared<nativefileOperator>(std::move(deps)); }

FileOperatorRegistry NewFileOperatorRegistry(NativeDeps deps) {
  // The JSON settings are ignored. The lambda holds its own copy of deps and copies it again per
  // call, so operators are separate objects that share the collaborators behind the shared
  // pointers.
  return FileOperatorRegistry(
      {{"native", [deps](const base::json::Value&) -> FileOperatorPtr { return NewNativeFileOperator(deps); }}});
}

}  // namespace vmcontrol::files::fileops
