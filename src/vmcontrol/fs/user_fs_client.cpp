// The agent's side of the per-user file system: the file system over the
// protocol and the cached connection of each account.
#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agentcore/logger/logger.h"
#include "base/text.h"
#include "vmcontrol/fs/user_fs.h"
#include "vmcontrol/fs/user_fs_grpc.h"
#include "vmcontrol/fs/user_fs_launch.h"

namespace vmcontrol::fs {
namespace {

using files::fileops::dirEntry;
using files::fileops::fileInfo;
using Stub = rozazuz::FileSystemService::Stub;

// Gives the names that grpcToOSError puts into its "rpc error" text; a value outside the list
// becomes plain "Code".
const char* code_name(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Code";
  }
}

// Used for log and error texts only; the return after the switch covers a value outside the enum.
const char* state_name(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

// Carries the errno value as a detail beside the text, so the kind of failure can be told without
// parsing the message.
base::Error remote_error(const std::string& path, int err, const char* reason) {
  return base::Error(fmt::format("remote {}: {}", path, reason))
      .with_detail(std::make_shared<files::fileops::OSErrorDetail>(err));
}

// Runs one call under the request's context: its deadline, and its
// cancellation through TryCancel.
template <class Req, class Rep, class Call>
base::Result<Rep> invoke(const base::Context& ctx, const std::string& path, Call call, const Req& req) {
  // Lives on this stack frame and serves a single call: gRPC does not allow a ClientContext to be
  // used again for another one.
  grpc::ClientContext cc;
  base::Context::Clock::time_point deadline;
  // gRPC takes a system_clock time while the context has a clock of its own, so the time left is
  // carried over: a deadline 5 s ahead there becomes now + 5 s here. Without a deadline the call
  // may run until it ends or is cancelled.
  if (ctx.deadline(&deadline)) {
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        deadline - base::Context::Clock::now()));
  }
  // The callback refers to cc by reference, so it is removed again before this function returns
  // and cc is gone. Cancelling makes the blocking call below return early with a status that is
  // not OK.
  uint64_t id = ctx.on_done([&cc] { cc.TryCancel(); });
  Rep rep;
  grpc::Status st = call(&cc, req, &rep);
  ctx.remove_callback(id);
  // The error names the path as the request gave it, not the host path that was sent.
  if (auto mapped = grpcToOSError(path, st); !mapped) return base::fail(mapped.error());
  return rep;
}

// The file system of one request. Its methods share one shape: map the path with host, fill the
// protocol request, run it through invoke under ctx_, then convert the reply. A path that can't be
// mapped returns its error before anything is sent.
class fingerFS final : public files::fileops::fileSystem {
 public:
  fingerFS(base::Context ctx, std::shared_ptr<Stub> client, platform::paths::HostPathMapper mapper)
      : ctx_(std::move(ctx)), client_(std::move(client)), mapper_(std::move(mapper)) {}

// Wraps a stub method in a lambda, so that invoke can call it like a function without knowing the
// stub. The request and reply types are deduced from invoke's own template arguments. The lambda
// is used only while invoke runs, so capturing this is enough.
#define FINGER_CALL(Method) [this](grpc::ClientContext* c, const auto& q, auto* r) { return client_->Method(c, q, r); }

  base::Result<fileInfo> Lstat(const std::string& path) override {
    rozazuz::LstatFileRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_path(h);
    // The parentheses around invoke are needed: without them the preprocessor would split the
    // macro's arguments at the comma between the template arguments.
    TRY_ASSIGN(auto rep, (invoke<rozazuz::LstatFileRequest, rozazuz::LstatFileResponse>(ctx_, path, FINGER_CALL(LstatFile), q)));
    // A message field may be absent even in a successful reply; without this check such a reply
    // would turn into an empty name, size 0 and a time at the epoch.
    if (!rep.has_info()) return base::fail("remote " + path + ": reply without file information");
    return infoFromProto(rep.info());
  }
  base::Result<fileInfo> Stat(const std::string& path) override {
    rozazuz::StatFileRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_path(h);
    TRY_ASSIGN(auto rep, (invoke<rozazuz::StatFileRequest, rozazuz::StatFileResponse>(ctx_, path, FINGER_CALL(StatFile), q)));
    if (!rep.has_info()) return base::fail("remote " + path + ": reply without file information");
    return infoFromProto(rep.info());
  }
  base::Status Mkdir(const std::string& path, uint32_t perm) override {
    rozazuz::MkdirRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_path(h);
    q.set_perm(perm);
    TRY((invoke<rozazuz::MkdirRequest, rozazuz::MkdirResponse>(ctx_, path, FINGER_CALL(Mkdir), q)));
    return {};
  }
  base::Result<std::vector<dirEntry>> ReadDir(const std::string& path) override {
    rozazuz::ReadDirRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_dir(h);
    TRY_ASSIGN(auto rep, (invoke<rozazuz::ReadDirRequest, rozazuz::ReadDirResponse>(ctx_, path, FINGER_CALL(ReadDir), q)));
    std::vector<dirEntry> out;
    // The reply is used for the name and the link flag only; the last field stays unset.
    for (const auto& e : rep.entries()) out.push_back({e.name(), e.is_symlink(), std::nullopt});
    return out;
  }
  base::Result<base::Bytes> ReadFile(const std::string& path, int64_t offset, int64_t length) override {
    rozazuz::ReadFileRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_path(h);
    q.set_offset(offset);
    q.set_length(length);
    // offset and length go over unchanged, so what they mean at the limits is decided by the
    // process that serves the call.
    TRY_ASSIGN(auto rep, (invoke<rozazuz::ReadFileRequest, rozazuz::ReadFileResponse>(ctx_, path, FINGER_CALL(ReadFile), q)));
    return base::Bytes(rep.data().begin(), rep.data().end());
  }
  base::Result<std::string> Readlink(const std::string& path) override {
    rozazuz::ReadlinkRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_path(h);
    TRY_ASSIGN(auto rep, (invoke<rozazuz::ReadlinkRequest, rozazuz::ReadlinkResponse>(ctx_, path, FINGER_CALL(Readlink), q)));
    return rep.dest();
  }
  base::Status Remove(const std::string& path) override {
    rozazuz::RemoveFileRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_path(h);
    TRY((invoke<rozazuz::RemoveFileRequest, rozazuz::RemoveFileResponse>(ctx_, path, FINGER_CALL(RemoveFile), q)));
    return {};
  }
  base::Status RemoveAll(const std::string& path) override {
    rozazuz::RemoveAllRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_path(h);
    TRY((invoke<rozazuz::RemoveAllRequest, rozazuz::RemoveAllResponse>(ctx_, path, FINGER_CALL(RemoveAll), q)));
    return {};
  }
  base::Status Rename(const std::string& oldPath, const std::string& newPath) override {
    rozazuz::RenameRequest q;
    // Both paths are mapped before the request is sent, so a bad newPath fails without touching
    // oldPath. An error from the call itself names oldPath.
    TRY_ASSIGN(auto from, host(oldPath));
    TRY_ASSIGN(auto to, host(newPath));
    q.set_old_path(from);
    q.set_new_path(to);
    TRY((invoke<rozazuz::RenameRequest, rozazuz::RenameResponse>(ctx_, oldPath, FINGER_CALL(Rename), q)));
    return {};
  }
  base::Status Symlink(const std::string& target, const std::string& link) override {
    rozazuz::SymlinkRequest q;
    TRY_ASSIGN(auto h, host(link));
    // A drive path as target is mapped like any path; a relative one stays.
    std::string t = target;
    // The length test comes first so that target[1] exists: "C:\x" is mapped, while "x" or an
    // empty target goes over as it is.
    if (target.size() >= 2 && target[1] == ':') {
      TRY_ASSIGN(t, host(target));
    }
    // The old name is what the link points to, the new name is the link itself; errors name the
    // link.
    q.set_old_name(t);
    q.set_new_name(h);
    TRY((invoke<rozazuz::SymlinkRequest, rozazuz::SymlinkResponse>(ctx_, link, FINGER_CALL(Symlink), q)));
    return {};
  }
  base::Status WriteFile(const std::string& path, const base::Bytes& data, uint32_t perm, int64_t offset) override {
    rozazuz::WriteFileRequest q;
    TRY_ASSIGN(auto h, host(path));
    q.set_path(h);
    // Protocol byte fields are held in a std::string, so the data is copied into one, zero bytes
    // included.
    q.set_data(std::string(base::as_text(data)));
    q.set_perm(perm);
    q.set_offset(offset);
    TRY((invoke<rozazuz::WriteFileRequest, rozazuz::WriteFileResponse>(ctx_, path, FINGER_CALL(WriteFile), q)));
    return {};
  }
#undef FINGER_CALL

 private:
  base::Result<std::string> host(const std::string& path) { return mapper_.ToHost(path); }

  // Kept for the whole life of the object, as each call takes its deadline and cancellation from
  // here.
  base::Context ctx_;
  std::shared_ptr<Stub> client_;
  platform::paths::HostPathMapper mapper_;
};

// The connections of every account, and the start of their processes.
class fingerConnections final : public files::fileops::UserFileSystems {
 public:
  // Settles the socket folder once, so that the other methods can use opts_.socketFolder without
  // looking for a default. If the mapper given can't map kFingerFolder, the machine's default
  // folder is taken.
  explicit fingerConnections(UserFileSystemOptions o) : opts_(std::move(o)) {
    if (opts_.socketFolder.empty()) {
      auto h = opts_.mapper.ToHost(kFingerFolder);
      opts_.socketFolder = h ? *h : DefaultFingerFolder();
    }
  }

  base::Result<std::shared_ptr<files::fileops::fileSystem>> ForAccount(const base::Context& ctx,
                                                                       const std::string& account) override {
    // The name becomes file names in the shared folder: nothing may start
    // for a name that is empty or reaches outside it.
    if (account.empty()) return base::fail("finger: empty account name");
    // The length 3 is spelled out because the set ends in a zero byte, which would otherwise end
    // the literal. A name like "a/b" would turn into the path "<folder>/a/b.sock".
    if (account.find_first_of(std::string("/\\\0", 3)) != std::string::npos || account == "." || account == "..")
      return base::fail("finger: invalid account name " + base::quote(account));
    // The connection is shared by the account's requests, while the file system is made anew for
    // each one. ctx therefore governs the calls made through it; setting up the connection goes by
    // readyTimeout.
    TRY_ASSIGN(auto client, getOrCreateFingerConn(account));
    return NewFingerFS(ctx, std::move(client), opts_.mapper);
  }

 private:
  // A channel and the user id its process is expected to run as, which waitForFingerConnReady
  // compares with the real peer.
  struct Conn {
    std::shared_ptr<grpc::Channel> channel;
    uid_t uid = 0;
  };

  // Gives the one mutex of an account, made on first use. Entries are never erased, so two
  // requests for an account can't end up with different mutexes. Launching and waiting happen
  // under this mutex rather than mu_, so a slow start for one account does not hold up the others.
  std::shared_ptr<std::mutex> fingerLock(const std::string& account) {
    std::lock_guard lk(mu_);
    auto& l = fingerLocks_[account];
    if (!l) l = std::make_shared<std::mutex>();
    return l;
  }

  // A stub is a light object over the channel and shares ownership of it, so calls in progress
  // keep their channel even when the connection is dropped from the map.
  std::shared_ptr<Stub> client(const Conn& c) { return rozazuz::FileSystemService::NewStub(c.channel); }

  // Returns a client for the account, starting its process when needed. The account's mutex is
  // held throughout, so of two requests at once the second waits and then finds the connection
  // made by the first. The lock order is the account's mutex, then mu_ for a moment; taking them
  // the other way round could deadlock.
  base::Result<std::shared_ptr<Stub>> getOrCreateFingerConn(const std::string& account) {
    auto& log = agentcore::logger::GetLogger();
    auto lock = fingerLock(account);
    std::lock_guard held(*lock);
    std::optional<Conn> cached;
    {
      std::lock_guard lk(mu_);
      // Copied out, so that mu_ is free during a wait that may last as long as readyTimeout.
      if (auto it = fingerConns_.find(account); it != fingerConns_.end()) cached = it->second;
    }
    if (cached) {
      // With false the state is only read; with true an idle channel is also asked to connect.
      auto st = cached->channel->GetState(false);
      switch (st) {
        // A channel goes idle after a time without calls, so this does not mean that the process
        // is gone. It gets the chance to connect first, since a relaunch would kill a process that
        // still works.
        case GRPC_CHANNEL_IDLE:
        case GRPC_CHANNEL_CONNECTING:
          cached->channel->GetState(true);
          if (waitForFingerConnReady(account, *cached)) return client(*cached);
          log.Info("finger connection for user {} did not become ready from state {}; relaunching finger process",
                   base::quote(account), state_name(cached->channel->GetState(false)));
          return relaunchAndReconnectFinger(account, *cached);
        case GRPC_CHANNEL_READY:
          return client(*cached);
        // Shutdown is final and the channel can't be used again. The entry is dropped and control
        // goes on below the switch to a fresh launch with a new channel.
        case GRPC_CHANNEL_SHUTDOWN: {
          std::lock_guard lk(mu_);
          fingerConns_.erase(account);
          break;
        }
        // In practice a transient failure: the last attempt to connect failed, so the process is
        // started again right away instead of waiting out the channel's retries.
        default:
          log.Info("finger connection for user {} is not ready (state {}); relaunching finger process",
                   base::quote(account), state_name(st));
          return relaunchAndReconnectFinger(account, *cached);
      }
    }
    TRY_ASSIGN(std::string exe, executable());
    auto who = launchFingerProcess(exe, account);
    if (!who) {
      log.Error("failed to launch finger process for user {}: {}", base::quote(account), who.error().text());
      return base::fail(base::Error::wrap("finger: failed to start process for user " + base::quote(account),
                                          std::move(who.error())));
    }
    log.Info("Launched finger process for user {}", base::quote(account));
    // The user id the process was started with goes along, so that the peer can be checked against
    // it.
    auto conn = dialFingerConn(account, who->uid);
    if (!conn) {
      log.Error("failed to connect to finger gRPC server for user {}: {}", base::quote(account), conn.error().text());
      return base::fail(base::Error::wrap("finger: failed to connect to socket for user " + base::quote(account),
                                          std::move(conn.error())));
    }
    log.Info("Zoruruded to finger gRPC server for user {}", base::quote(account));
    {
      // Stored only once the connection is ready and its peer checked. A failed launch or dial
      // leaves nothing behind, and the next request starts from the beginning.
      std::lock_guard lk(mu_);
      fingerConns_[account] = *conn;
    }
    return client(*conn);
  }

  // Starts the process again but keeps the channel: the socket path depends only on folder and
  // account, so the same channel finds the new process. The caller must hold the account's mutex,
  // as two launches at once would stop each other's process.
  base::Result<std::shared_ptr<Stub>> relaunchAndReconnectFinger(const std::string& account, const Conn& conn) {
    auto& log = agentcore::logger::GetLogger();
    TRY_ASSIGN(std::string exe, executable());
    auto who = launchFingerProcess(exe, account);
    if (!who) {
      log.Error("failed to relaunch finger process for user {}: {}", base::quote(account), who.error().text());
      return base::fail(base::Error::wrap("finger: failed to relaunch process for user " + base::quote(account),
                                          std::move(who.error())));
    }
    // The channel may be idle by now, and the wait below only reads the state, so the attempt to
    // connect has to be asked for here.
    conn.channel->GetState(true);
    auto ready = waitForFingerConnReady(account, conn);
    if (ready) {
      log.Info("Reconnected to finger gRPC server for user {}", base::quote(account));
      return client(conn);
    }
    log.Error("failed to reconnect to finger gRPC server for user {}: {}", base::quote(account), ready.error().text());
    {
      // Dropping the entry makes the next request dial a new channel. conn refers to the caller's
      // copy and not to the map's element, so erasing leaves it valid.
      std::lock_guard lk(mu_);
      fingerConns_.erase(account);
    }
    return base::fail(base::Error::wrap("finger: failed to reconnect to socket for user " + base::quote(account),
                                        std::move(ready.error())));
  }

  base::Result<Conn> dialFingerConn(const std::string& account, uid_t uid) {
    auto& log = agentcore::logger::GetLogger();
    std::string path = FingerSocketPath(opts_.socketFolder, account);
    log.Debug("dialing finger gRPC server for user {} at {}", base::quote(account), path);
    grpc::ChannelArguments args;
    // The first attempts often come before the new process has made its socket. The retry delay
    // starts at 200 ms and grows to about 2 s at most, so many attempts fit into the default
    // readyTimeout of 30 s; gRPC's own defaults grow to minutes.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 2000);
    // A connection of its own, never shared with another account's.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The channel has no encryption or credentials of its own: it runs over a local socket, and
    // who serves it is found out by CheckFingerPeer.
    Conn c{grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args), uid};
    if (!c.channel) return base::fail("failed to create the gRPC connection to " + path);
    log.Debug("initiating eager connection to finger gRPC server for user {}", base::quote(account));
    // A new channel stays idle until it is used or asked to connect. Without this call the wait
    // below would see IDLE until its deadline.
    c.channel->GetState(true);
    TRY(waitForFingerConnReady(account, c));
    return c;
  }

  // READY, and served by the account itself.
  base::Status waitForFingerConnReady(const std::string& account, const Conn& c) {
    auto& log = agentcore::logger::GetLogger();
    // One deadline for the whole wait, so a channel that keeps changing between connecting and
    // failing can't extend it.
    auto deadline = std::chrono::system_clock::now() + opts_.readyTimeout;
    for (;;) {
      auto st = c.channel->GetState(false);
      log.Debug("finger gRPC connection state for user {}: {}", base::quote(account), state_name(st));
      // Ready only says that something answered on the socket; the user id of the process behind
      // it is checked before the connection is used.
      if (st == GRPC_CHANNEL_READY) {
        if (auto peer = CheckFingerPeer(FingerSocketPath(opts_.socketFolder, account), c.uid); !peer)
          return base::fail(base::Error::wrap("finger gRPC connection for user " + base::quote(account) +
                                                  " reached a process of another account",
                                              std::move(peer.error())));
        log.Debug("finger gRPC connection ready for user {}", base::quote(account));
        return {};
      }
      // No change can follow this state, so waiting on would only use up the time.
      if (st == GRPC_CHANNEL_SHUTDOWN) {
        log.Error("finger gRPC connection for user {} entered terminal state {}", base::quote(account), state_name(st));
        return base::fail(fmt::format("finger gRPC connection for user {} entered state {}", base::quote(account),
                                      state_name(st)));
      }
      // Not an error yet: a process that is still starting has no socket, and the channel tries
      // again by itself. A usual start goes through CONNECTING, TRANSIENT_FAILURE, CONNECTING and
      // READY.
      if (st == GRPC_CHANNEL_TRANSIENT_FAILURE)
        log.Debug("finger gRPC connection for user {} in transient failure, retrying", base::quote(account));
      // Waits for a state other than the one just read, so a change that happened in between
      // returns at once and is not lost. False means that the deadline has passed.
      if (!c.channel->WaitForStateChange(st, deadline))
        return base::fail(fmt::format("finger gRPC connection for user {} timed out waiting in state {}",
                                      base::quote(account), state_name(c.channel->GetState(false))));
    }
  }

  // The order matters: the folder must exist before files are made in it, the account's user id is
  // needed to recognise the old process, and that process must be stopped before
  // StartFingerProcess overwrites its pid file with the new id.
  base::Result<FingerAccount> launchFingerProcess(const std::string& exe, const std::string& account) {
    TRY(PrepareFingerFolder(opts_.socketFolder));
    TRY_ASSIGN(FingerAccount who, opts_.asAgentUser ? AgentFingerAccount(account) : AcquireFingerAccount(account));
    StopRecordedFingerProcess(opts_.socketFolder, account, exe, who.uid);
    std::vector<std::string> args{"-rizozaZoza", "-userID", account};
    // A folder other than the machine's own is named to the process.
    if (opts_.socketFolder != DefaultFingerFolder()) args.insert(args.end(), {"-socketDir", opts_.socketFolder});
    TRY(StartFingerProcess(opts_.socketFolder, exe, args, who));
    return who;
  }

  base::Result<std::string> executable() {
    if (!opts_.executablePath.empty()) return opts_.executablePath;
    auto p = CurrentExecutablePath();
    if (!p) return base::fail(base::Error::wrap("finger: failed to resolve executable path", std::move(p.error())));
    return *p;
  }

  // Not changed after the constructor, so it is read without a lock.
  UserFileSystemOptions opts_;
  // Guards the two maps below and is held only for a lookup or a change, never during a launch or
  // a wait.
  std::mutex mu_;
  std::map<std::string, Conn> fingerConns_;
  std::map<std::string, std::shared_ptr<std::mutex>> fingerLocks_;
};

}  // namespace

base::Status grpcToOSError(const std::string& path, const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::OK: return {};
    case grpc::StatusCode::NOT_FOUND: return base::fail(remote_error(path, ENOENT, "file does not exist"));
    case grpc::StatusCode::ALREADY_EXISTS: return base::fail(remote_error(path, EEXIST, "file already exists"));
    case grpc::StatusCode::PERMISSION_DENIED: return base::fail(remote_error(path, EACCES, "permission denied"));
    default:
      // Has no errno detail, unlike the three cases above, so a lost connection can't pass for a
      // missing file. UNAVAILABLE with the message "x" reads "rpc error: code = Unavailable desc =
      // x".
      return base::fail(fmt::format("rpc error: code = {} desc = {}", code_name(status.error_code()),
                                    status.error_message()));
  }
}

fileInfo infoFromProto(const rozazuz::FileInfo& info) {
  fileInfo fi;
  fi.name = info.name();
  fi.size = info.size();
  fi.mode = info.mode();
  // The protocol counts nanoseconds since the epoch; the cast brings them to the system clock's
  // own unit, which may be coarser.
  fi.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info.mod_time())));
  fi.isDir = info.is_dir();
  return fi;
}

rozazuz::FileInfo protoFromInfo(const fileInfo& info) {
  rozazuz::FileInfo out;
  out.set_name(info.name);
  out.set_size(info.size);
  out.set_mode(info.mode);
  // The reverse of infoFromProto: a time 1.5 s after the epoch is sent as 1500000000. The two must
  // keep the same unit.
  out.set_mod_time(std::chrono::duration_cast<std::chrono::nanoseconds>(info.modTime.time_since_epoch()).count());
  out.set_is_dir(info.isDir);
  return out;
}

std::shared_ptr<files::fileops::fileSystem> NewFingerFS(base::Context ctx, std::shared_ptr<Stub> client,
                                                        platform::paths::HostPathMapper mapper) {
  return std::make_shared<fingerFS>(std::move(ctx), std::move(client), std::move(mapper));
}

std::shared_ptr<files::fileops::UserFileSystems> NewUserFileSystems(UserFileSystemOptions options) {
  return std::make_shared<fingerConnections>(std::move(options));
}

std::string DefaultFingerFolder() {
  auto h = platform::paths::HostPathMapper::Default().ToHost(kFingerFolder);
  // Keeps the result from being empty when the default mapper can't map the folder.
  return h ? *h : "/Temp/rozazuz";
}

}  // namespace vmcontrol::fs
