#include "fileops/remote_uploader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <semaphore>
#include <system_error>

#include "agentcore/connection/context.h"
#include "agentcore/connection/morvane_backend.h"
#include "agentcore/files/fileops/vault_entry.h"
#include "agentcore/logger/logger.h"
#include "base/files.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/tasks.h"
#include "fileops/alongside.h"
#include "fileops/remote_path.h"
#include "fileops/upload_progress.h"
#include "morvane/client.h"
#include "platform/system/temp_file.h"
#include "users/sftp_clients.h"

namespace fileops {
namespace {

using Ctx = base::Context;

agentcore::logger::Logger& log() { return agentcore::logger::GetLogger(); }

std::string withoutLeadingSlashes(std::string p) {
  size_t n = p.find_first_not_of('/');
  return n == std::string::npos ? "" : p.substr(n);
}

// All but the last element, cleaned; "." when nothing is left.
std::string pathDir(const std::string& p) {
  auto slash = p.rfind('/');
  return users::sftpRoot(slash == std::string::npos ? "" : p.substr(0, slash + 1));
}

// The last element; "." for the empty path.
std::string pathBase(std::string p) {
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  if (p.empty()) return ".";
  auto slash = p.rfind('/');
  return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
}

// A remote path in a message: "." for the root.
std::string shownPath(const std::string& p) { return p.empty() ? "." : p; }

std::string entryName(const remoteEntry& e) { return e.info.Name.empty() ? pathBase(e.path) : e.info.Name; }

// The text from the name's last "." on, when that dot is in the last element.
std::string mimeTypeOf(const std::string& name) {
  auto dot = name.rfind('.');
  auto sep = name.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && sep > dot)) return "";
  return base::http::content_type_by_extension(std::string_view(name).substr(dot));
}

CurrentFileTransferStats failedFile(const base::Error& e) {
  CurrentFileTransferStats r;
  r.Type.clear();
  r.Error = agentcore::connection::ToVMError(&e);
  return r;
}

base::Result<std::shared_ptr<morvane::Client>> backendOf(const Ctx& ctx) {
  auto c = agentcore::connection::MorvaneFromContext(ctx);
  if (!c) return base::fail("no backend client in the request context");
  return c;
}

// A remote file's content as the upload reads it. It fails once the
// content turns out longer or shorter than the listed size, and closes the
// remote stream once, whoever asks first.
class remoteSource final : public morvane::ByteReader {
 public:
  remoteSource(std::unique_ptr<users::ReadStream> stream, int64_t listed)
      : stream_(std::move(stream)), listed_(listed) {}

  base::Result<size_t> read(char* out, size_t n) override {
    base::MutexLock lock(mu_);
    if (mismatch_) return base::fail(*mismatch_);
    if (!stream_) return base::fail("read after close");
    TRY_ASSIGN(size_t got, stream_->Read(std::span(reinterpret_cast<uint8_t*>(out), n)));
    read_ += static_cast<int64_t>(got);
    if (read_ > listed_ || (got == 0 && n > 0 && read_ < listed_)) {
      mismatch_ = base::Error(fmt::format("size changed during copy: listed {}, read {}", listed_, read_));
      return base::fail(*mismatch_);
    }
    return got;
  }
  bool closable() const override { return true; }
  base::Status close() override {
    base::MutexLock lock(mu_);
    if (!stream_) return {};
    auto st = stream_->Close();
    stream_.reset();
    return st;
  }
  std::optional<base::Error> mismatch() const {
    base::MutexLock lock(mu_);
    return mismatch_;
  }

 private:
  mutable base::Mutex mu_;
  std::unique_ptr<users::ReadStream> stream_ GUARDED_BY(mu_);  // null once closed
  int64_t listed_;
  int64_t read_ GUARDED_BY(mu_) = 0;
  std::optional<base::Error> mismatch_ GUARDED_BY(mu_);
};

// A remote file's whole content in a temporary file that has no name any
// more, so that nothing stays behind however the copy ends.
class spooledContent final : public users::ReadStream {
 public:
  explicit spooledContent(platform::system::TempFile file) : file_(std::move(file)) {}
  ~spooledContent() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (file_.fd < 0) return base::fail("read after close");
    for (;;) {
      ssize_t n = ::read(file_.fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::fail(base::errno_text("read", file_.path, errno));
    }
  }
  base::Status Close() override {
    if (file_.fd >= 0) ::close(file_.fd);
    file_.fd = -1;
    return {};
  }
  int fd() const { return file_.fd; }
  const platform::system::TempFile& file() const { return file_; }

 private:
  platform::system::TempFile file_;
};

struct spooledRemoteFile {
  std::unique_ptr<users::ReadStream> content;
  int64_t size = 0;
};

// Reads a remote file to its end into a temporary file, at most limit bytes,
// and gives it back from its first byte with the size read.
base::Result<spooledRemoteFile> spoolRemoteFile(const Ctx& ctx, users::OAuthClient& client, const std::string& path,
                                                int64_t limit) {
  TRY_ASSIGN(auto made, platform::system::CreateTempFile("", "zorurud-copy-*"));
  (void)::unlink(made.path.c_str());
  auto spool = std::make_unique<spooledContent>(std::move(made));
  TRY_ASSIGN(std::unique_ptr<users::ReadStream> remote, client.ReadFile(path));
  struct closeRemote {
    users::ReadStream& r;
    ~closeRemote() { (void)r.Close(); }
  } closer{*remote};
  std::vector<uint8_t> buf(64 << 10);
  int64_t size = 0;
  for (;;) {
    if (ctx.done()) return base::fail(ctx.err());
    TRY_ASSIGN(size_t got, remote->Read(buf));
    if (got == 0) break;
    size += static_cast<int64_t>(got);
    if (size > limit) return base::fail(fmt::format("a file listed without a size holds more than {} bytes", limit));
    TRY(platform::system::WriteTempFile(spool->file(),
                                        std::string_view(reinterpret_cast<const char*>(buf.data()), got)));
  }
  if (::lseek(spool->fd(), 0, SEEK_SET) < 0)
    return base::fail(base::errno_text("seek", spool->file().path, errno));
  return spooledRemoteFile{std::move(spool), size};
}

}  // namespace

remoteUploader::remoteUploader(std::shared_ptr<users::OAuthClient> client, UploaderDeps deps)
    : client_(std::move(client)), deps_(std::move(deps)) {
  if (!deps_.random) deps_.random = SecureRandom();
  uploadFile = [this](const Ctx& ctx, const remoteEntry& e, const std::string& project, const std::string& parentID,
                      const std::string& session) { return uploadRemoteFile(ctx, e, project, parentID, session); };
  createDir = [this](const Ctx& ctx, const remoteEntry& e, const std::string& parentID, const std::string& session) {
    return createRemoteDirectory(ctx, e, parentID, session);
  };
}

base::Status remoteUploader::walk(const std::string& path,
                                  const std::function<base::Status(const remoteEntry&)>& visit) {
  std::string p = withoutLeadingSlashes(path);
  TRY_ASSIGN(users::File info, client_->GetFileMetadata(p));
  return walkEntry(remoteEntry{p, pathDir(p), std::move(info)}, visit);
}

base::Status remoteUploader::walkEntry(const remoteEntry& root,
                                       const std::function<base::Status(const remoteEntry&)>& visit) {
  // The folders the walk is inside, each with its listing, on a stack of
  // its own: a remote tree can be as deep as its server says.
  struct folder {
    std::string path;
    std::vector<users::File> children;
    size_t next = 0;
  };
  std::vector<folder> inside;
  std::set<std::string> insidePaths;
  auto enter = [&](remoteEntry e) -> base::Status {
    if (insidePaths.contains(e.path))
      return base::fail(fmt::format("the listing of {} names {}, a folder it lies in", base::quote(e.parent),
                                    base::quote(e.path)));
    if (inside.size() > deps_.walkDepth)
      return base::fail(fmt::format("{} lies more than {} folders below {}", base::quote(e.path), deps_.walkDepth,
                                    base::quote(root.path)));
    TRY(visit(e));
    if (e.info.Type != agentcore::files::kTypeDirectory || !e.info.Error.empty()) return {};
    TRY_ASSIGN(std::vector<users::File> children, client_->ListDirectory(e.path));
    insidePaths.insert(e.path);
    inside.push_back(folder{std::move(e.path), std::move(children)});
    return {};
  };
  TRY(enter(root));
  while (!inside.empty()) {
    folder& top = inside.back();
    if (top.next == top.children.size()) {
      insidePaths.erase(top.path);
      inside.pop_back();
      continue;
    }
    users::File child = std::move(top.children[top.next++]);
    std::string childPath = withoutLeadingSlashes(child.ID);
    TRY(enter(remoteEntry{std::move(childPath), top.path, std::move(child)}));
  }
  return {};
}

base::Result<UploadTargets> remoteUploader::Scan(const Ctx&, const std::vector<std::string>& paths) {
  UploadTargets out;
  base::Status last;
  for (const auto& requested : paths) {
    if (requested.empty()) continue;
    std::string cleaned = cleanRemoteDrivePath(requested);
    last = walk(cleaned, [&](const remoteEntry& e) -> base::Status {
      if (!e.info.Error.empty()) {
        log().Error("skipping an entry of '{}': {}", shownPath(e.parent), e.info.Error);
        return {};
      }
      if (e.info.Type == agentcore::files::kTypeDirectory) {
        out.FolderPaths.push_back(e.path);
        out.Totals.TotalDirs += 1;
      } else {
        out.FilePaths.push_back(e.path);
        out.Totals.TotalFiles += 1;
        out.Totals.TotalBytes += e.info.Size;
      }
      return {};
    });
    if (!last) log().Error("error walking '{}': {}", cleaned, last.error().text());
  }
  if (!last) return base::fail(last.error());
  return out;
}

base::Result<TransferStats> remoteUploader::Upload(const Ctx& ctx, const std::string& path, const std::string& project,
                                                   const std::string& parentFolderID,
                                                   const std::string& backendSession,
                                                   base::Channel<TransferStats>* progress) {
  std::string remote = withoutLeadingSlashes(cleanRemoteDrivePath(path));
  log().Info("Upload path: {}", remote);

  std::map<std::string, std::string> dirs{{pathDir(remote), parentFolderID}};  // walking task only
  std::mutex mu;
  TransferStats totals;                 // guarded by mu
  std::vector<base::Error> fileErrors;  // guarded by mu
  std::counting_semaphore<kUploadSlots> slots(kUploadSlots);
  base::Status walked;
  {
    base::TaskGroup files(base::TaskGroup::Threads::kReused);
    walked = walk(remote, [&](const remoteEntry& e) -> base::Status {
      if (ctx.done()) return base::fail(ctx.err());
      if (!e.info.Error.empty()) {
        // Refused by the listing: it fails like a file, and nothing of it is read.
        std::lock_guard lock(mu);
        fileErrors.push_back(base::Error(shownPath(e.parent) + ": " + e.info.Error));
        return {};
      }
      auto parent = dirs.find(e.parent);
      if (parent == dirs.end()) return base::fail("failed to get parent directory ID for path: " + e.path);
      if (e.info.Type == agentcore::files::kTypeDirectory) {
        TRY_ASSIGN(std::string id, createDir(ctx, e, parent->second, backendSession));
        dirs[e.path] = std::move(id);
        return {};
      }
      slots.acquire();
      try {
        files.spawn([&, e, parentID = parent->second] {
          CurrentFileTransferStats r = uploadFile(ctx, e, project, parentID, backendSession);
          {
            // The copy goes on the queue under the lock, so copies arrive in
            // the order they were taken and "overall" never goes back.
            std::lock_guard lock(mu);
            if (r.Error) {
              fileErrors.push_back(
                  base::Error::wrapped_as(e.path + ": " + r.Error->Error(), agentcore::connection::AsError(*r.Error)));
            } else {
              totals.TransferredBytes += r.TransferredBytes;
              totals.TransferredFiles += 1;
            }
            if (progress) progress->send(totals);
          }
          slots.release();
        });
      } catch (const std::system_error& err) {
        slots.release();
        return base::fail(std::string("failed to start a file task: ") + err.what());
      }
      return {};
    });
  }  // every file task has ended here

  std::vector<base::Error> errors;
  if (!walked) errors.push_back(walked.error());
  errors.insert(errors.end(), fileErrors.begin(), fileErrors.end());
  if (errors.empty()) return totals;
  auto detail = std::make_shared<UploadTotalsDetail>();
  detail->totals = totals;
  return base::fail(base::Error::join(std::move(errors)).with_detail(std::move(detail)));
}

base::Result<std::string> remoteUploader::createRemoteDirectory(const Ctx& ctx, const remoteEntry& entry,
                                                                const std::string& parentID,
                                                                const std::string& session) {
  TRY_ASSIGN(auto backend, backendOf(ctx));
  morvane::RequestOpts opts{.Session = session};
  TRY_ASSIGN(auto dir, backend->CreateDirectoryContext(ctx, parentID, entryName(entry), &opts));
  return dir.ID;
}

CurrentFileTransferStats remoteUploader::uploadRemoteFile(const Ctx& ctx, const remoteEntry& entry,
                                                          const std::string& project, const std::string& parentID,
                                                          const std::string& session) {
  auto backend = backendOf(ctx);
  if (!backend) return failedFile(backend.error());
  std::string name = entryName(entry);
  auto key = deps_.random(32);
  if (!key) return failedFile(base::Error::wrap("failed to generate key", key.error()));

  morvane::RequestOpts opts{.Session = session};
  int64_t size = entry.info.Size;
  std::unique_ptr<users::ReadStream> content;
  if (size <= 0) {
    // Listed without a size (exported documents list 0): the vault record
    // must carry the size stored, so the content is read before it is made.
    auto spooled = spoolRemoteFile(ctx, *client_, entry.path, deps_.unsizedLimit);
    if (!spooled) return failedFile(spooled.error());
    content = std::move(spooled->content);
    size = spooled->size;
  }
  auto spec = agentcore::files::fileops::NewVaultFileSpec(name, mimeTypeOf(name), size, entry.info.ModTime, project);
  // The remote file opens while the vault record is made.
  base::Result<std::unique_ptr<users::ReadStream>> remote = std::move(content);
  base::Result<morvane::types::FileInfo> vaultFile = base::fail("not created");
  {
    base::TaskGroup opening(base::TaskGroup::Threads::kReused);
    if (!*remote) startAlongside(opening, [&] { remote = client_->ReadFile(entry.path); });
    vaultFile = (*backend)->CreateFileContext(ctx, spec, &opts);
  }
  if (!vaultFile) {
    if (remote && *remote) (void)(*remote)->Close();
    return failedFile(vaultFile.error());
  }
  if (!remote) return failedFile(remote.error());
  content = std::move(*remote);
  auto source = std::make_shared<remoteSource>(std::move(content), size);
  // The backend client does not close the source on every way out.
  struct closeAtEnd {
    remoteSource& s;
    ~closeAtEnd() { (void)s.close(); }
  } closer{*source};

  morvane::UploadFileOpts up;
  up.RequestOpts = opts;
  up.FileInfo = *vaultFile;
  up.Source = source;
  up.CloseSource = false;  // closed below, beside the steps after the chunks
  up.Key = *key;

  std::shared_ptr<agentcore::connection::Stream> stream;
  if (auto maker = agentcore::connection::StreamMakerFromContext(ctx))
    if (auto made = (*maker)(agentcore::connection::StreamWriteOnly)) stream = *made;

  CurrentFileTransferStats result;
  std::optional<fileUploadProgress> progress;
  base::Status uploaded;
  if (!stream) {
    auto r = (*backend)->UploadFileContext(ctx, up);
    if (!r) uploaded = base::fail(r.error());
    result.Name = name;
    result.TotalBytes = result.TransferredBytes = vaultFile->Size;
  } else {
    CurrentFileTransferStats start;
    start.Name = name;
    start.TotalBytes = vaultFile->Size;
    progress.emplace(stream, start, newProgressThrottle(kProgressInterval, deps_.clock));
    auto events = std::make_shared<morvane::FileUploadEvents>(0);
    up.Progress = events;
    up.CloseProgress = true;
    {
      base::TaskGroup task(base::TaskGroup::Threads::kReused);
      try {
        task.spawn([&] { progress->Run(*events); });
      } catch (const std::system_error&) {
        up.Progress.reset();  // no task to take the events: upload without them
        up.CloseProgress = false;
      }
      auto r = (*backend)->UploadFileContext(ctx, up);
      events->close();  // also when the client returned before taking it over
      if (!r) uploaded = base::fail(r.error());
    }
    result = progress->Record();
  }
  if (auto changed = source->mismatch()) uploaded = base::fail(*changed);

  // Everything after the chunks; a failure is the stream's last message.
  auto finish = [&]() -> base::Status {
    TRY(uploaded);
    auto who = agentcore::connection::SessionFromContext(ctx);
    if (!who || !who->User)
      return base::fail(base::Error("failed to parse public key: the request has no session user"));
    return agentcore::files::fileops::AddVaultFileEntry(ctx, **backend, opts, *vaultFile, *key, who->User->PublicKeyDER,
                                                        parentID, name, deps_.random);
  };
  base::Status finished;
  {
    base::TaskGroup closing(base::TaskGroup::Threads::kReused);
    startAlongside(closing, [&] { (void)source->close(); });
    finished = finish();
  }
  if (progress) {
    if (!finished) progress->Fail(finished.error());
    progress->Close();
  }
  if (!finished) return failedFile(finished.error());
  return result;
}

std::unique_ptr<remoteUploader> newRemoteUploader(std::shared_ptr<users::OAuthClient> client, UploaderDeps deps) {
  return std::make_unique<remoteUploader>(std::move(client), std::move(deps));
}

std::function<std::unique_ptr<RemoteUploader>(std::shared_ptr<users::OAuthClient>)> RemoteUploaderFactory(
    UploaderDeps deps) {
  return [deps](std::shared_ptr<users::OAuthClient> client) -> std::unique_ptr<RemoteUploader> {
    return newRemoteUploader(std::move(client), deps);
  };
}

}  // namespace fileops
