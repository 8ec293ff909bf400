/*
 * Moves files between a drive and the vault, reading and writing local data through the file
 * system the caller passes in, so the request's rights apply throughout. An upload walks a tree,
 * makes a vault folder for each local one it enters, and sends each file under a fresh key before
 * adding its entry to the parent folder. A scan walks the same kind of tree but only gathers paths
 * and totals. A download fills a ".part" file beside the target and renames it at the end. During
 * transfers a second task turns the client's progress events into stream messages.
 */
#include "vmcontrol/files/fileops/native_vault.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "agentcore/connection/morvane_backend.h"
#include "agentcore/files/fileops/errors.h"
#include "agentcore/files/fileops/vault_entry.h"
#include "agentcore/logger/logger.h"
#include "agentcore/util/crypto/crypto.h"
#include "base/tasks.h"
#include "vmcontrol/files/fileops/native.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::files::fileops {

using agentcore::files::fileops::AddVaultFileEntry;
using agentcore::files::fileops::ErrFileExists;
using agentcore::files::fileops::ErrIsDirectory;
using agentcore::files::fileops::ErrNotADirectory;
using agentcore::files::fileops::ErrPathDNE;
using agentcore::files::fileops::FileTransferStats;
using agentcore::files::fileops::NewVaultFileSpec;
using agentcore::files::fileops::TransferStats;
using agentcore::files::fileops::UploadTargets;

namespace {

using agentcore::files::CurrentFileTransferStats;
using Ctx = base::Context;

// Upload reads and download writes go through the request's file system
// in pieces well below the per-user protocol's 4 MiB reply limit.
constexpr int64_t kPiece = 1 << 20;

// The part after the last slash of either kind; serves as the vault name when the caller gives
// none.
std::string last_element(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Turns an absent client into an error, so callers may dereference a successful result without a
// test.
base::Result<std::shared_ptr<morvane::Client>> backend(const Ctx& ctx) {
  auto c = agentcore::connection::MorvaneFromContext(ctx);
  if (!c) return base::fail("fileoperator: no backend client in context");
  return c;
}

// Two tests, because the context may hold no maker at all or hold an empty one; calling either
// would fail.
base::Result<agentcore::connection::StreamMaker> stream_maker(const Ctx& ctx) {
  auto m = agentcore::connection::StreamMakerFromContext(ctx);
  if (!m || !*m) return base::fail("fileoperator: no stream maker in context");
  return *m;
}

morvane::RequestOpts opts_of(const std::string& session) { return morvane::RequestOpts{.Session = session}; }

// Reads a local file of a known size through the request's file system.
class fsReader final : public morvane::ByteReader {
 public:
  // Keeps a reference to the file system, which must outlive the reader. The size is fixed here,
  // so bytes appended to the file later are not sent.
  fsReader(fileSystem& fs, std::string path, int64_t size) : fs_(fs), path_(std::move(path)), size_(size) {}
  base::Result<size_t> read(char* out, size_t n) override {
    if (offset_ >= size_ || n == 0) return size_t{0};
    // The smallest of the buffer, the rest of the file and one piece. A 2.5 MiB file read with a 4
    // MiB buffer comes as 1 MiB, 1 MiB and 0.5 MiB, and the next call returns 0 for the end.
    int64_t want = std::min<int64_t>({static_cast<int64_t>(n), size_ - offset_, kPiece});
    TRY_ASSIGN(base::Bytes got, fs_.ReadFile(path_, offset_, want));
    std::copy(got.begin(), got.end(), out);
    // Advances by what really came, not by what was asked for, so a short read continues at the
    // right place.
    offset_ += static_cast<int64_t>(got.size());
    return got.size();
  }

 private:
  fileSystem& fs_;
  std::string path_;
  int64_t size_;
  int64_t offset_ = 0;
};

// Writes a download's part file through the request's file system.
class fsPartWriter final : public morvane::ByteWriter {
 public:
  // Holds a reference to the file system, which must outlive the writer. Data has to arrive in
  // file order, since the offset only moves forward from 0.
  fsPartWriter(fileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  base::Status write(std::string_view data) override {
    // The second condition makes the first call run once even without data, which creates the
    // file; later empty calls do nothing. 2,500,000 bytes go out as 1,048,576, 1,048,576 and
    // 402,848.
    for (size_t done = 0; done < data.size() || !created_;) {
      size_t take = std::min(data.size() - done, static_cast<size_t>(kPiece));
      base::Bytes piece(data.begin() + static_cast<ptrdiff_t>(done), data.begin() + static_cast<ptrdiff_t>(done + take));
      TRY(fs_.WriteFile(path_, piece, 0664, offset_));
      // Set only after a successful write, so a failed first attempt does not count as a created
      // file.
      created_ = true;
      offset_ += static_cast<int64_t>(take);
      done += take;
    }
    return {};
  }
  // An empty file still gets its part file.
  base::Status finish() { return created_ ? base::Status{} : write({}); }

 private:
  fileSystem& fs_;
  std::string path_;
  int64_t offset_ = 0;
  bool created_ = false;
};

// The drives' own data folders, and links into them, are never copied.
void skipProtected(const std::string& path) {
  agentcore::logger::GetLogger().Warning("skipping '{}' (a drive's own data folder)", path);
}

// Uploading a file reports failure inside the stats record instead of through a Result, so the
// error travels in the Error field, with Type cleared.
CurrentFileTransferStats failed_file(const base::Error& e) {
  CurrentFileTransferStats r;
  r.Type.clear();
  r.Error = agentcore::connection::ToVMError(&e);
  return r;
}

// The local path is confirmed to be a folder before the vault is asked for one, so a wrong path
// leaves nothing behind there. An empty givenName means the local folder's own name.
base::Result<morvane::types::Directory> uploadDirectory(const Ctx& ctx, fileSystem& fs, const std::string& path,
                                                        const std::string& givenName, const std::string& parentID,
                                                        const std::string& session) {
  TRY_ASSIGN(auto client, backend(ctx));
  std::string name = givenName.empty() ? last_element(path) : givenName;
  TRY_ASSIGN(fileInfo info, fs.Stat(path));
  if (!info.isDir) return base::fail("path not a directory: " + path);
  auto opts = opts_of(session);
  return client->CreateDirectoryContext(ctx, parentID, name, &opts);
}

// Checks the client, stream maker and session first, then describes the file to the vault, sends
// its content and finally adds the folder entry. Each early return before CreateFileContext leaves
// the vault unchanged.
CurrentFileTransferStats uploadFile(const Ctx& ctx, fileSystem& fs, const std::string& path,
                                    const std::string& givenName, const std::string& project,
                                    const std::string& parentID, const std::string& session) {
  auto& log = agentcore::logger::GetLogger();
  auto client = backend(ctx);
  if (!client) return failed_file(client.error());
  auto maker = stream_maker(ctx);
  if (!maker) return failed_file(maker.error());
  auto user = agentcore::connection::SessionFromContext(ctx);
  // The user's public key is needed only for the entry at the very end; testing for it here avoids
  // sending a whole file first.
  if (!user || !user->User) return failed_file(base::Error("fileoperator: no session in context"));
  std::string name = givenName.empty() ? last_element(path) : givenName;

  auto local = fs.Stat(path);
  if (!local) return failed_file(IsNotExist(local.error()) ? ErrPathDNE() : local.error());
  // A new 32-byte random key for each file. It goes both to the upload and to the folder entry
  // below, and the two must be the same key.
  auto key = agentcore::util::crypto::RandomBytes(32);
  if (!key) return failed_file(base::Error::wrap("failed to generate key", key.error()));

  // The type comes from the last extension: "a.tar.gz" is looked up as ".gz", and a name without a
  // dot gets an empty type.
  auto dot = name.rfind('.');
  auto spec = NewVaultFileSpec(name, dot == std::string::npos ? "" : MimeTypeByExtension(name.substr(dot)),
                               local->size, local->modTime, project);
  auto opts = opts_of(session);
  auto vaultFile = (*client)->CreateFileContext(ctx, spec, &opts);
  if (!vaultFile) return failed_file(vaultFile.error());

  morvane::UploadFileOpts up;
  up.RequestOpts = opts;
  up.FileInfo = *vaultFile;
  // Uses the same size as the spec above, so the content sent cannot run past the size announced.
  up.Source = std::make_shared<fsReader>(fs, path, local->size);
  up.Key = *key;
  CurrentFileTransferStats result;
  // Progress is optional: when no stream can be opened, the file is still uploaded by the branch
  // without events.
  auto stream = (*maker)(agentcore::connection::StreamWriteOnly);
  if (stream) {
    auto events = std::make_shared<morvane::FileUploadEvents>();
    up.Progress = events;
    // The progress task leaves its loop only when recv yields nothing more, so the channel has to
    // be closed once the upload is over.
    up.CloseProgress = true;
    CurrentFileTransferStats record;
    record.Name = name;
    record.TotalBytes = vaultFile->Size;
    base::Status uploaded;
    {
      // While the upload runs, record belongs to the progress task. It is read only after this
      // scope, which relies on the group having finished its task by then; the upload's own error
      // is likewise kept in uploaded and returned afterwards.
      base::TaskGroup progress;
      progress.spawn([&] {
        while (auto ev = events->recv()) {
          record.TransferredBytes = ev->FileStats.Read.Bytes;
          record.Error = ev->Error ? agentcore::connection::ToVMError(&*ev->Error) : nullptr;
          if (auto sent = (*stream)->EnqueueMessage(record); !sent)
            log.Error("failed to write progress info to stream: {}", sent.error().text());
        }
      });
      auto r = (*client)->UploadFileContext(ctx, up);
      if (!r) uploaded = base::fail(r.error());
    }
    if (!uploaded) return failed_file(uploaded.error());
    result = record;
  } else {
    auto r = (*client)->UploadFileContext(ctx, up);
    if (!r) return failed_file(r.error());
    result.Type.clear();
    result.TotalBytes = vaultFile->Size;
  }

  // Comes last, so a file whose upload failed gets no entry in the parent folder.
  if (auto added = AddVaultFileEntry(ctx, **client, opts, *vaultFile, *key, user->User->PublicKeyDER, parentID, name);
      !added)
    return failed_file(added.error());
  return result;
}

}  // namespace

// Relies on the walk reporting a folder before its contents, because a child looks up its parent's
// vault ID in parents. With "docs/a.txt" under parent P, "docs" is made in P and stored with its
// new ID, and "a.txt" then goes to that ID.
base::Result<TransferStats> UploadTree(const Ctx& ctx, fileSystem& fs, const ProtectedFolders& keepOut,
                                       const std::string& localPath, const std::string& name,
                                       const std::string& project, const std::string& parentFolderID,
                                       const std::string& backendSession, base::Channel<TransferStats>* progress) {
  TransferStats totals;
  // Local folder -> the vault folder made for it; the start's own folder is
  // the caller's parent.
  std::map<std::string, std::string> parents;
  // The callback can only answer how to go on, so the error that stopped the walk is kept here and
  // returned after it.
  std::optional<base::Error> failure;
  bool first = true;
  parents[""] = parentFolderID;
  fs.Walk(localPath, [&](const std::string& path, const std::string& folder, const fileInfo* info,
                          const base::Error* err) {
    if (err) {
      failure = *err;
      return WalkNext::Stop;
    }
    // Stands after the error test because info is dereferenced. The empty folder string marks the
    // walk's starting entry.
    if (keepOut.Reaches(path, *info, folder.empty())) {
      skipProtected(path);
      return WalkNext::SkipDir;
    }
    auto it = parents.find(folder);
    std::optional<std::string> parent;
    if (it != parents.end()) parent = it->second;
    if (!parent) {
      // Without a known parent there is nowhere to put the entry, so the walk stops instead of
      // placing it elsewhere.
      failure = base::Error("failed to get parent directory ID for path: " + path);
      return WalkNext::Stop;
    }
    // The caller's name applies to the starting entry alone; those below it pass an empty name and
    // so keep their local ones.
    std::string entryName = first ? name : "";
    first = false;
    if (info->isDir) {
      auto dir = uploadDirectory(ctx, fs, path, entryName, *parent, backendSession);
      if (!dir) {
        failure = dir.error();
        return WalkNext::Stop;
      }
      parents[path] = dir->ID;
      return WalkNext::Go;
    }
    auto r = uploadFile(ctx, fs, path, entryName, project, *parent, backendSession);
    totals.TransferredBytes += r.TransferredBytes;
    totals.TransferredFiles += 1;
    // Sends the running totals after each file, not the figures of that file. Folders send
    // nothing, and progress may be null.
    if (progress) progress->send(totals);
    return WalkNext::Go;
  });
  if (failure) return base::fail(*failure);
  return totals;
}

// Results of several starting paths add up in one list without a search for duplicates, so a
// folder given together with its parent is counted twice.
UploadTargets ScanTrees(fileSystem& fs, const ProtectedFolders& keepOut, const std::vector<std::string>& paths,
                        bool includeHidden) {
  auto& log = agentcore::logger::GetLogger();
  UploadTargets out;
  for (const auto& start : paths) {
    fs.Walk(start, [&](const std::string& path, const std::string& folder, const fileInfo* info,
                       const base::Error* err) {
      // Unlike an upload, a scan logs an unreadable entry and carries on.
      if (err) {
        log.Warning("skipping '{}' (failed to obtain info: {})", path, err->text());
        return WalkNext::Go;
      }
      if (keepOut.Reaches(path, *info, folder.empty())) {
        skipProtected(path);
        return WalkNext::SkipDir;
      }
      fileInfo entry = *info;
      // Hidden means a leading dot in the last element here; the hidden attribute is not
      // consulted. Skipping a hidden folder skips what lies below it too, and the rule covers the
      // starting paths as well.
      if (!includeHidden && last_element(path).starts_with(".")) {
        log.Warning("skipping '{}' (hidden; use -all to upload even hidden paths)", path);
        return entry.isDir ? WalkNext::SkipDir : WalkNext::Go;
      }
      if (entry.mode & kModeSymlink) {
        // Stat looks through the link to its target. Links to files are kept, while broken links
        // and links to folders are skipped with a warning.
        auto target = fs.Stat(path);
        if (!target) {
          log.Warning("skipping '{}' (failed to evaluate the symlink: {})", path, target.error().text());
          return WalkNext::Go;
        }
        if (target->isDir) {
          log.Warning("skipping '{}' (symlink to directory)", path);
          return WalkNext::Go;
        }
        if (auto text = fs.Readlink(path); !text) {
          log.Warning("skipping '{}' (failed to evaluate file symlink: {})", path, text.error().text());
          return WalkNext::Go;
        }
        // The link's text is a host path; the link itself stands for it.
        entry = *target;
      }
      if (entry.isDir) {
        out.FolderPaths.push_back(path);
        out.Totals.TotalDirs += 1;
      } else {
        out.FilePaths.push_back(path);
        out.Totals.TotalFiles += 1;
        out.Totals.TotalBytes += entry.size;
      }
      return WalkNext::Go;
    });
  }
  return out;
}

// Checks names and rights before contacting the backend, then downloads into the part file and
// swaps it in. The two streams of work, download and progress, run side by side and meet at the
// end of the inner scope.
base::Result<FileTransferStats> DownloadToDrive(const Ctx& ctx, fileSystem& fs, const std::string& folderPath,
                                                const std::string& name, const std::string& vaultFileID,
                                                const std::string& backendSession, const base::Bytes& key,
                                                bool overwrite) {
  auto& log = agentcore::logger::GetLogger();
  TRY_ASSIGN(auto client, backend(ctx));
  TRY(validateFileName(name));
  std::string target = util::JoinRelativePath(folderPath, name);
  auto folder = fs.Stat(folderPath);
  if (!folder) return base::fail(IsNotExist(folder.error()) ? ErrPathDNE() : folder.error());
  if (!folder->isDir) return base::fail(ErrNotADirectory());
  if (auto there = fs.Stat(target)) {
    if (!overwrite) return base::fail(ErrFileExists());
    // Overwriting covers files only; a folder of that name is refused even when overwrite is set.
    if (there->isDir) return base::fail(ErrIsDirectory());
  }
  // Made with the request's rights first: a user who may not create the
  // file there fails before any data moves.
  TRY(fs.WriteFile(target, {}, 0664, 0));
  auto opts = opts_of(backendSession);
  TRY_ASSIGN(auto info, client->GetFileInfoContext(ctx, vaultFileID, &opts));
  TRY_ASSIGN(auto maker, stream_maker(ctx));
  TRY_ASSIGN(auto stream, maker(agentcore::connection::StreamWriteOnly));

  auto events = std::make_shared<morvane::FileDownloadEvents>();
  // The data goes to the target's name plus ".part", such as "a.zip.part", so the target never
  // holds half a download.
  auto part = std::make_shared<fsPartWriter>(fs, target + ".part");
  morvane::DownloadFileOpts down;
  down.RequestOpts = opts;
  down.FileInfo = info;
  down.FileID = vaultFileID;
  down.Dest = part;
  down.FilePath = target;
  down.Key = key;
  down.Progress = events;
  // Ends the progress task's recv loop; without a closed channel the task would keep waiting.
  down.CloseProgress = true;
  FileTransferStats record;
  record.BytesTotal = info.Size;
  record.ChunksTotal = info.Chunks;
  base::Status done;
  {
    base::TaskGroup progress;
    progress.spawn([&] {
      while (auto ev = events->recv()) {
        record.BytesTransferred = ev->FileStats.Written.Bytes;
        record.ChunksTransferred = ev->FileStats.Written.Chunks;
        // A fraction, not a percentage: 512 of 2,048 bytes gives 0.25. An empty file stays at 0,
        // which avoids dividing by zero.
        record.Progress = record.BytesTotal > 0 ? static_cast<double>(record.BytesTransferred) /
                                                      static_cast<double>(record.BytesTotal)
                                                : 0;
        record.Error = ev->Error ? agentcore::connection::ToVMError(&*ev->Error) : nullptr;
        if (auto sent = stream->EnqueueMessage(record); !sent)
          log.Error("failed to write progress info to stream: {}", sent.error().text());
      }
      // Closed by the same task that sends the messages, after its loop, so no record is queued on
      // a closed stream.
      if (auto closed = stream->CloseWrite(); !closed)
        log.Error("stream {}: failed to close write: {}", stream->GID(), closed.error().text());
    });
    auto r = client->DownloadFileContext(ctx, down);
    if (!r) done = base::fail(r.error());
  }
  // A failed download returns here, before the rename, so an incomplete part file does not take
  // the target's place.
  TRY(done);
  // Must come before the rename: an empty download may never have called write, and then there
  // would be no part file to rename.
  TRY(part->finish());
  TRY(fs.Rename(target + ".part", target));
  return record;
}

}  // namespace vmcontrol::files::fileops
