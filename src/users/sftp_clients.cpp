/*
 * Serves files over one SSH connection through its SFTP channel, confined by path to a root
 * directory. A path from a caller goes through resolveSFTPPath, which yields the drive-relative
 * form used as an ID and the full form sent to the server. File operations first ask closed(),
 * then resolve, then call filesClient_; opened handles are wrapped in stream objects that own
 * them. Close ends the client once, under a flag guarded by mu_, and later operations on files
 * fail with "connection closed".
 */
#include "users/sftp_clients.h"

#include "base/text.h"

namespace users {

// Built on the first call, so it does not depend on the order in which other source files
// initialise their statics.
const base::Error& ErrOutsideSFTPDrive() {
  static const base::Error e =
      base::Error::wrapped_as("path is outside the SFTP drive: " + ssh::PermissionDenied().text(), ssh::PermissionDenied());
  return e;
}

// Cleans a path by its text alone, without asking the server. "a//./b/" becomes "a/b" and an empty
// path ".". A ".." removes the element before it; at the top of a rooted path it vanishes, so
// "/a/../../b" gives "/b", while a relative path keeps it, so "a/../../b" gives "../b".
std::string sftpRoot(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> out;
  for (const auto& el : base::split(path, '/')) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!rooted) out.push_back("..");
      continue;
    }
    out.push_back(el);
  }
  std::string joined = base::join(out, "/");
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

// Returns the drive-relative path and the full one. The "./" put in front makes a leading slash
// mean the drive's root: with root "/srv", "/docs/../a" gives "a" and "/srv/a", and an empty
// request gives "." and "/srv". A request that climbs above the root fails, even "../srv/a", which
// would lead back in.
base::Result<std::pair<std::string, std::string>> resolveSFTPPath(const std::string& root, const std::string& requested) {
  std::string relative = sftpRoot("./" + requested);
  if (relative.starts_with('/')) relative = sftpRoot(relative.substr(1));
  // Tested with the slash so that a plain name such as "..notes" is still accepted.
  if (relative == ".." || relative.starts_with("../"))
    return base::fail(base::Error::wrapped_as(base::quote(requested) + ": " + ErrOutsideSFTPDrive().text(),
                                              ErrOutsideSFTPDrive()));
  return std::pair{relative, sftpRoot(root + "/" + relative)};
}

namespace {

base::Error closedError() { return base::Error("connection closed"); }

// Perm is a fixed 0600, whatever mode the server reports, and ModTime keeps its default when the
// server sent no times.
File fileRecord(std::string id, const ssh::FileAttrs& a) {
  File f;
  f.ID = std::move(id);
  f.Name = a.name;
  f.Type = a.IsDir() ? agentcore::files::kTypeDirectory : agentcore::files::kTypeFile;
  f.Size = static_cast<int64_t>(a.size);
  f.Perm = 0600;
  if (a.hasTimes) f.ModTime = std::chrono::system_clock::from_time_t(static_cast<time_t>(a.mtime));
  f.Hidden = false;
  return f;
}

// A file made new: anything already at its path makes the open fail.
constexpr uint32_t kNewFileFlags = ssh::kOpenWrite | ssh::kOpenCreate | ssh::kOpenExclusive;

// The entry of a resolved path (relative, full) from its lstat.
base::Result<File> metadataRecord(const std::pair<std::string, std::string>& rp, base::Result<ssh::FileAttrs> attrs) {
  if (!attrs) return base::fail(std::move(attrs.error()));
  auto slash = rp.second.find_last_of('/');
  // SFTP attributes carry no name, so it is taken from the full path: "/srv/docs" gives "docs",
  // and both "/" and a path without a slash stay whole. For the drive's root this is the name of
  // the root directory.
  attrs->name = slash == std::string::npos || rp.second == "/" ? rp.second : rp.second.substr(slash + 1);
  return fileRecord(rp.first, *attrs);
}

class SFTPReadStream final : public ReadStream {
 public:
  explicit SFTPReadStream(std::unique_ptr<ssh::SFTPFile> f) : f_(std::move(f)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return f_->Read(buf); }
  base::Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<ssh::SFTPFile> f_;
};

class SFTPWriteStream final : public WriteStream {
 public:
  explicit SFTPWriteStream(std::unique_ptr<ssh::SFTPFile> f) : f_(std::move(f)) {}
  base::Status Write(std::span<const uint8_t> data) override { return f_->Write(data); }
  base::Status Close() override { return f_->Close(); }
  // Lets CloseAndRename reach the handle, which the WriteStream interface does not expose.
  ssh::SFTPFile& file() { return *f_; }

 private:
  std::unique_ptr<ssh::SFTPFile> f_;
};

template <class C>
base::Result<std::shared_ptr<OAuthClient>> newClient(std::unique_ptr<ssh::Session> conn, const std::string& rootDir,
                                                     const SFTPClientOptions& opts) {
  // Started before conn is moved; the move passes on ownership but leaves the session at the same
  // address, so a reference to it stays good. If the start fails, conn is destroyed on return.
  TRY_ASSIGN(auto sftp, ssh::SFTPClient::Start(*conn, opts.sftp));
  return std::shared_ptr<OAuthClient>(std::make_shared<C>(std::move(conn), std::move(sftp), rootDir, opts));
}

}  // namespace

// The keep-alive is built on the member sshConn_, since the parameter is empty after the move, so
// sshConn_ must be declared before keepAlive_. An empty root directory becomes ".", the server's
// default directory for the user.
SFTPClientBase::SFTPClientBase(std::string provider, std::unique_ptr<ssh::Session> session,
                               std::unique_ptr<ssh::SFTPClient> sftp, const std::string& rootDir,
                               const SFTPClientOptions& opts)
    : provider_(std::move(provider)),
      sshConn_(std::move(session)),
      filesClient_(std::move(sftp)),
      keepAlive_(std::make_unique<ssh::KeepAlive>(*sshConn_, opts.keepAliveInterval)),
      rootDir_(sftpRoot(rootDir)) {}

// The registry may be dropped without closing its clients, so the last
// holder closes the connection.
SFTPClientBase::~SFTPClientBase() { (void)Close(); }

bool SFTPClientBase::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Status SFTPClientBase::Close() {
  {
    std::lock_guard lock(mu_);
    // Testing and setting the flag under one lock lets a single caller do the teardown; a second
    // Close gets this error.
    if (closed_) return base::fail(closedError());
    closed_ = true;
  }
  // The connection has nothing to report on its own close but that it had
  // already ended, as closing a dropped connection does.
  bool ended = sshConn_->Ended();
  auto st = filesClient_->Close();
  // The keep-alive was given a reference to the session, so it goes before the session is closed.
  // An error from closing the SFTP channel is reported ahead of a connection that had already
  // ended.
  keepAlive_.reset();
  sshConn_->Close();
  if (!st) return st;
  if (ended) return base::fail("ssh: the connection to " + sshConn_->RemoteAddr() + " had already ended");
  return {};
}

base::Result<UserDetails> SFTPClientBase::GetAccountDetails() {
  UserDetails d;
  d.AccountID = sshConn_->User();
  d.Name = sshConn_->User();
  d.Provider = provider_;
  return d;
}

base::Result<std::vector<DriveResponse>> SFTPClientBase::ListDrives(const std::string& accountID) {
  DriveResponse d;
  d.Name = "SFTP";
  d.Provider = provider_;
  d.UserID = accountID;
  d.MainDrive = true;
  return std::vector<DriveResponse>{d};
}

base::Result<File> SFTPClientBase::GetFileMetadata(const std::string& path) {
  if (closed()) return base::fail(closedError());
  TRY_ASSIGN(auto rp, resolveSFTPPath(rootDir_, path));
  // Lstat does not follow a symbolic link, so the record of a link describes the link itself.
  return metadataRecord(rp, filesClient_->Lstat(rp.second));
}

base::Result<std::vector<File>> SFTPClientBase::ListDirectory(const std::string& path) {
  if (closed()) return base::fail(closedError());
  TRY_ASSIGN(auto rp, resolveSFTPPath(rootDir_, path));
  TRY_ASSIGN(auto entries, filesClient_->ReadDir(rp.second));
  std::vector<File> out;
  out.reserve(entries.size());
  // The ID stays relative to the drive and can be passed back as a path. Listing the root gives
  // "./a.txt", which resolves to "a.txt" again.
  for (const auto& e : entries) out.push_back(checkedListing(fileRecord(rp.first + "/" + e.name, e), true));
  return out;
}

base::Result<std::unique_ptr<ReadStream>> SFTPClientBase::ReadFile(const std::string& path) {
  if (closed()) return base::fail(closedError());
  TRY_ASSIGN(auto rp, resolveSFTPPath(rootDir_, path));
  TRY_ASSIGN(auto f, filesClient_->Open(rp.second, ssh::kOpenRead));
  return std::unique_ptr<ReadStream>(std::make_unique<SFTPReadStream>(std::move(f)));
}

// An existing file is emptied as soon as it is opened; CreateNewFile fails in that case instead.
base::Result<std::unique_ptr<WriteStream>> SFTPClientBase::CreateFile(const std::string& path) {
  if (closed()) return base::fail(closedError());
  TRY_ASSIGN(auto rp, resolveSFTPPath(rootDir_, path));
  TRY_ASSIGN(auto f, filesClient_->Open(rp.second, ssh::kOpenRead | ssh::kOpenWrite | ssh::kOpenCreate |
                                                        ssh::kOpenTruncate));
  return std::unique_ptr<WriteStream>(std::make_unique<SFTPWriteStream>(std::move(f)));
}

base::Result<std::unique_ptr<WriteStream>> SFTPClientBase::CreateNewFile(const std::string& path) {
  if (closed()) return base::fail(closedError());
  TRY_ASSIGN(auto rp, resolveSFTPPath(rootDir_, path));
  TRY_ASSIGN(auto f, filesClient_->Open(rp.second, kNewFileFlags));
  return std::unique_ptr<WriteStream>(std::make_unique<SFTPWriteStream>(std::move(f)));
}

// The two results are independent: a failed lookup still leaves a new file and an open stream for
// the caller to deal with.
std::pair<base::Result<File>, base::Result<std::unique_ptr<WriteStream>>> SFTPClientBase::GetMetadataAndCreateNew(
    const std::string& path, const std::string& newPath) {
  auto rp = resolveSFTPPath(rootDir_, path);
  auto np = resolveSFTPPath(rootDir_, newPath);
  // The single calls repeat the checks, so each half reports its own error, and the half whose
  // path is good is still carried out.
  if (closed() || !rp || !np) return {GetFileMetadata(path), CreateNewFile(newPath)};
  auto [attrs, f] = filesClient_->LstatAndOpen(rp->second, np->second, kNewFileFlags);
  auto entry = metadataRecord(*rp, std::move(attrs));
  if (!f) return {std::move(entry), base::fail(std::move(f.error()))};
  return {std::move(entry), std::unique_ptr<WriteStream>(std::make_unique<SFTPWriteStream>(std::move(*f)))};
}

base::Status SFTPClientBase::Rename(const std::string& from, const std::string& to, bool replace) {
  if (closed()) return base::fail(closedError());
  TRY_ASSIGN(auto src, resolveSFTPPath(rootDir_, from));
  TRY_ASSIGN(auto dst, resolveSFTPPath(rootDir_, to));
  return filesClient_->Rename(src.second, dst.second, replace);
}

base::Status SFTPClientBase::Remove(const std::string& path) {
  if (closed()) return base::fail(closedError());
  TRY_ASSIGN(auto rp, resolveSFTPPath(rootDir_, path));
  return filesClient_->Remove(rp.second);
}

// A stream of another kind is rejected before anything is touched, and stays open. Otherwise the
// stream gets closed even when the rename cannot be tried.
base::Status SFTPClientBase::CloseAndRename(WriteStream& stream, const std::string& from, const std::string& to) {
  auto* own = dynamic_cast<SFTPWriteStream*>(&stream);
  if (!own) return base::fail("sftp: not a stream of this client");
  auto src = resolveSFTPPath(rootDir_, from);
  auto dst = resolveSFTPPath(rootDir_, to);
  if (closed() || !src || !dst) {
    auto st = own->Close();
    // Asked again because another thread may have closed the client in the meantime. A closed
    // client is reported first, then a failed close of the file, then the path that did not
    // resolve, the source before the target.
    if (closed()) return base::fail(closedError());
    if (!st) return st;
    return base::fail(!src ? src.error() : dst.error());
  }
  return own->file().CloseAndRename(src->second, dst->second);
}

base::Result<std::shared_ptr<OAuthClient>> NewSFTPROClient(std::unique_ptr<ssh::Session> conn, const std::string& rootDir,
                                                           const SFTPClientOptions& opts) {
  return newClient<SFTPROClient>(std::move(conn), rootDir, opts);
}

// Differs from NewSFTPROClient in the class it builds; the SFTP start and its failure are the
// same.
base::Result<std::shared_ptr<OAuthClient>> NewSFTPRWClient(std::unique_ptr<ssh::Session> conn, const std::string& rootDir,
                                                           const SFTPClientOptions& opts) {
  return newClient<SFTPRWClient>(std::move(conn), rootDir, opts);
}

}  // namespace users
