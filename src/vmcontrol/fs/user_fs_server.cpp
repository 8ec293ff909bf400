// The per-user process: serves the file-system protocol on the account's
// socket with the rights it runs with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "vmcontrol/fs/user_fs.h"
#include "vmcontrol/fs/user_fs_grpc.h"
#include "vmcontrol/fs/user_fs_launch.h"

namespace vmcontrol::fs {
namespace {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// Sorts an error into one of four gRPC codes and passes its text on unchanged. Missing, existing
// and forbidden get codes of their own, so a client can tell them apart without reading the text;
// anything else is UNKNOWN.
Status status_of(const base::Error& e) {
  if (files::fileops::IsNotExist(e)) return Status(StatusCode::NOT_FOUND, e.text());
  if (files::fileops::IsExist(e)) return Status(StatusCode::ALREADY_EXISTS, e.text());
  if (files::fileops::IsPermission(e)) return Status(StatusCode::PERMISSION_DENIED, e.text());
  return Status(StatusCode::UNKNOWN, e.text());
}

Status errno_status(const std::string& op, const std::string& path, int err) {
  return status_of(files::fileops::PathError(op, path, err));
}

// Requests carry absolute host paths. The direct file system speaks drive
// paths, so each host path is handed to it as a path of a drive whose
// folder is the host root, and its texts are given back in host form.
class fileSystemService final : public rozazuz::FileSystemService::Service {
 public:
  // With drive C mapped to the host root, "C:/srv/a" leads to "/srv/a". drive() builds that form
  // and fail() takes it out of error texts again.
  fileSystemService() : fs_(files::fileops::NewOSFileSystem(platform::paths::HostPathMapper({{'C', "/"}}))) {}

  Status ReadDir(ServerContext*, const rozazuz::ReadDirRequest* q, rozazuz::ReadDirResponse* r) override {
    return run(q->dir(), [&](const std::string& p) -> Status {
      auto got = fs_->ReadDir(p);
      if (!got) return fail(got.error(), q->dir());
      for (const auto& e : *got) {
        auto* out = r->add_entries();
        out->set_name(e.name);
        out->set_is_symlink(e.isSymlink);
        struct stat st {};
        // stat follows links, so a link to a folder can be reported as both a link and a folder. A
        // dangling link, or an entry removed since the listing, gets is_dir false instead of
        // failing the whole call.
        out->set_is_dir(::stat((q->dir() + "/" + e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
      }
      return Status::OK;
    });
  }
  Status ReadFile(ServerContext*, const rozazuz::ReadFileRequest* q, rozazuz::ReadFileResponse* r) override {
    return run(q->path(), [&](const std::string& p) -> Status {
      auto got = fs_->ReadFile(p, q->offset(), q->length());
      if (!got) return fail(got.error(), q->path());
      r->set_data(std::string(base::as_text(*got)));
      return Status::OK;
    });
  }
  Status WriteFile(ServerContext*, const rozazuz::WriteFileRequest* q, rozazuz::WriteFileResponse*) override {
    return run(q->path(), [&](const std::string& p) {
      base::Bytes data(q->data().begin(), q->data().end());
      return done(fs_->WriteFile(p, data, q->perm(), q->offset()), q->path());
    });
  }
  Status RemoveFile(ServerContext*, const rozazuz::RemoveFileRequest* q, rozazuz::RemoveFileResponse*) override {
    return run(q->path(), [&](const std::string& p) { return done(fs_->Remove(p), q->path()); });
  }
  Status RemoveAll(ServerContext*, const rozazuz::RemoveAllRequest* q, rozazuz::RemoveAllResponse*) override {
    return run(q->path(), [&](const std::string& p) { return done(fs_->RemoveAll(p), q->path()); });
  }
  Status StatFile(ServerContext*, const rozazuz::StatFileRequest* q, rozazuz::StatFileResponse* r) override {
    return run(q->path(), [&](const std::string& p) -> Status {
      auto got = fs_->Stat(p);
      if (!got) return fail(got.error(), q->path());
      *r->mutable_info() = protoFromInfo(*got);
      return Status::OK;
    });
  }
  Status LstatFile(ServerContext*, const rozazuz::LstatFileRequest* q, rozazuz::LstatFileResponse* r) override {
    return run(q->path(), [&](const std::string& p) -> Status {
      auto got = fs_->Lstat(p);
      if (!got) return fail(got.error(), q->path());
      *r->mutable_info() = protoFromInfo(*got);
      return Status::OK;
    });
  }
  Status Mkdir(ServerContext*, const rozazuz::MkdirRequest* q, rozazuz::MkdirResponse*) override {
    return run(q->path(), [&](const std::string& p) { return done(fs_->Mkdir(p, q->perm()), q->path()); });
  }
  Status MkdirAll(ServerContext*, const rozazuz::MkdirAllRequest* q, rozazuz::MkdirAllResponse*) override {
    // run() serves here for its path check alone: create_directories works on the host path, not
    // the drive form. A folder that already exists counts as success.
    return run(q->path(), [&](const std::string&) -> Status {
      std::error_code ec;
      std::filesystem::create_directories(q->path(), ec);
      if (ec) return errno_status("mkdir", q->path(), ec.value());
      return Status::OK;
    });
  }
  // Both paths are tested before either is converted, and done() gets both, so that an error
  // naming either one comes back in host form.
  Status Rename(ServerContext*, const rozazuz::RenameRequest* q, rozazuz::RenameResponse*) override {
    if (!absolute(q->old_path()) || !absolute(q->new_path())) return relative();
    return done(fs_->Rename(drive(q->old_path()), drive(q->new_path())), q->old_path(), q->new_path());
  }
  Status Chmod(ServerContext*, const rozazuz::ChmodRequest* q, rozazuz::ChmodResponse*) override {
    // Only the nine rwx bits are applied: a mode of 04755 becomes 0755, so the setuid, setgid and
    // sticky bits can't be set through this call.
    return sys(q->path(), "chmod", [&] { return ::chmod(q->path().c_str(), q->mode() & 0777); });
  }
  Status Chown(ServerContext*, const rozazuz::ChownRequest* q, rozazuz::ChownResponse*) override {
    return sys(q->path(), "chown", [&] {
      return ::chown(q->path().c_str(), static_cast<uid_t>(q->uid()), static_cast<gid_t>(q->gid()));
    });
  }
  Status Truncate(ServerContext*, const rozazuz::TruncateRequest* q, rozazuz::TruncateResponse*) override {
    return sys(q->path(), "truncate", [&] { return ::truncate(q->path().c_str(), q->size()); });
  }
  Status Symlink(ServerContext*, const rozazuz::SymlinkRequest* q, rozazuz::SymlinkResponse*) override {
    // A link's target may be relative, as it is stored as written and resolved from the link's own
    // folder, so old_name is tested for NUL alone. The place of the new link must still be
    // absolute.
    if (!text(q->old_name())) return relative();
    return sys(q->new_name(), "symlink", [&] { return ::symlink(q->old_name().c_str(), q->new_name().c_str()); });
  }
  Status Readlink(ServerContext*, const rozazuz::ReadlinkRequest* q, rozazuz::ReadlinkResponse* r) override {
    if (!absolute(q->path())) return relative();
    char buf[PATH_MAX];
    ssize_t n = ::readlink(q->path().c_str(), buf, sizeof buf);
    if (n < 0) return errno_status("readlink", q->path(), errno);
    // readlink adds no terminating NUL, so the string is built from the returned length.
    r->set_dest(std::string(buf, static_cast<size_t>(n)));
    return Status::OK;
  }
  Status Link(ServerContext*, const rozazuz::LinkRequest* q, rozazuz::LinkResponse*) override {
    // sys() checks the new name only, so the old one is tested here. A relative one would be
    // resolved against the working folder, which Chdir can move.
    if (!absolute(q->old_name())) return relative();
    return sys(q->new_name(), "link", [&] { return ::link(q->old_name().c_str(), q->new_name().c_str()); });
  }
  Status GetTempDir(ServerContext*, const rozazuz::GetTempDirRequest*, rozazuz::GetTempDirResponse* r) override {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, just as an empty HOME does below, but here there is a
    // default to fall back on.
    r->set_path(t && *t ? t : "/tmp");
    return Status::OK;
  }
  Status GetHomeDir(ServerContext*, const rozazuz::GetHomeDirRequest*, rozazuz::GetHomeDirResponse* r) override {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return Status(StatusCode::NOT_FOUND, "$HOME is not defined");
    r->set_path(h);
    return Status::OK;
  }
  Status Getwd(ServerContext*, const rozazuz::GetwdRequest*, rozazuz::GetwdResponse* r) override {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return errno_status("getwd", ".", ec.value());
    r->set_path(p.string());
    return Status::OK;
  }
  // The working folder belongs to the whole process, so a change shows in every client's Getwd.
  // File requests are unaffected, as their paths must be absolute.
  Status Chdir(ServerContext*, const rozazuz::ChdirRequest* q, rozazuz::ChdirResponse*) override {
    return sys(q->path(), "chdir", [&] { return ::chdir(q->path().c_str()); });
  }

 private:
  // A NUL would end the path early at the system call.
  static bool text(const std::string& p) { return p.find('\0') == std::string::npos; }
  static bool absolute(const std::string& p) { return !p.empty() && p[0] == '/' && text(p); }
  static Status relative() { return Status(StatusCode::INVALID_ARGUMENT, "path is not absolute"); }
  static std::string drive(const std::string& host) { return "C:" + host; }

  // f receives the drive form for fs_, while the lambdas keep the request's host path for error
  // texts and direct system calls.
  template <class F>
  Status run(const std::string& host, F f) {
    if (!absolute(host)) return relative();
    return f(drive(host));
  }
  // The error with its drive-form path given back in host form.
  static Status fail(const base::Error& e, const std::string& host, const std::string& host2 = "") {
    std::string text = e.text();
    for (const std::string& h : {host, host2}) {
      // An empty host2 means there is just one path. Searching for it would match a bare "C:" and
      // strip it from anywhere in the text.
      if (h.empty()) continue;
      // Each replacement drops the two characters "C:", so the text shrinks and the loop must end:
      // "open C:/srv/a" becomes "open /srv/a".
      for (size_t pos; (pos = text.find(drive(h))) != std::string::npos;) text.replace(pos, h.size() + 2, h);
    }
    Status st = status_of(e);
    return Status(st.error_code(), text);
  }
  static Status done(const base::Status& s, const std::string& host, const std::string& host2 = "") {
    return s ? Status::OK : fail(s.error(), host, host2);
  }
  // The call runs only once its path has passed.
  template <class Call>
  static Status sys(const std::string& path, const char* op, Call call) {
    if (!absolute(path)) return relative();
    return call() == 0 ? Status::OK : errno_status(op, path, errno);
  }

  // One object serves all requests, which gRPC may run on several threads at once.
  std::shared_ptr<files::fileops::fileSystem> fs_;
};

}  // namespace

// Checks the name, starts the server on a temporary socket, gives that socket the account's name
// and then blocks. Returns 2 for a bad name, 1 when the socket can't be set up or renamed, and 0
// once the server has shut down.
int RunUserFileSystemProcess(const std::string& account, const std::string& socketFolder) {
  // The name becomes part of a file name: a '/' could lead out of the socket folder, and an empty
  // name would belong to no account.
  if (account.empty() || account.find('/') != std::string::npos) {
    std::cerr << "per-user file system: invalid account name\n";
    return 2;
  }
  std::string path = FingerSocketPath(socketFolder, account);
  // Bound under a name of its own, then renamed over the account's socket:
  // the name always leads to a listening process (a socket left by an
  // earlier process is replaced at once), and a name held by another
  // account can't be taken.
  std::string fresh = path + "." + std::to_string(::getpid()) + ".new";
  (void)::unlink(fresh.c_str());  // a leftover of an earlier process with this id, if any
  // Declared before the server so that it is destroyed after it: gRPC keeps a pointer to the
  // service, not a copy.
  fileSystemService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("unix:" + fresh, grpc::InsecureServerCredentials(), &port);
  // By default gRPC refuses received messages over 4 MB, which a large WriteFile would exceed.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.RegisterService(&service);
  // The temporary socket has to be listening before the rename below, or the account's name would
  // for a moment lead to nothing.
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "per-user file system: cannot listen on " << fresh << "\n";
    return 1;
  }
  // Only this account (and the agent as root) may connect.
  if (::chmod(fresh.c_str(), 0600) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    std::cerr << "per-user file system: cannot take " << path << ": " << std::strerror(errno) << "\n";
    (void)::unlink(fresh.c_str());
    return 1;
  }
  std::cerr << "per-user file system for " << account << " listening on " << path << std::endl;
  server->Wait();
  return 0;
}

}  // namespace vmcontrol::fs
