#include "ssh/session.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive is declared here
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ssh/known_hosts.h"

namespace ssh {

namespace {
constexpr size_t kInboundCap = 1 << 20;   // buffered for Read before the owner stops reading
constexpr size_t kOutboundCap = 4 << 20;  // queued by Write before it blocks
constexpr size_t kReadChunk = 64 << 10;

base::Error closedError() { return base::Error("connection closed"); }

std::string sshError(ssh_session s) { return std::string("ssh: ") + ssh_get_error(s); }
}  // namespace

std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// Shared between a channel's users and the owner thread.
struct ChannelState {
  ssh_channel ch = nullptr;  // owner thread only
  ChannelSink* sink = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::string in;
  std::string out;
  bool peerEOF = false;
  bool closeRequested = false;
  bool closed = false;  // no more traffic either way
  std::string error;    // why it closed, when not by the peer's end
};

// The owner thread with its task queue.
class Core {
 public:
  Core() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    ssh_callbacks_init(&arrivals_);
    arrivals_.userdata = this;
    arrivals_.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int, void* self) -> int {
      static_cast<Core*>(self)->arrived_ = true;
      return 0;  // left in the channel's buffer for the pump to read
    };
    arrivals_.channel_eof_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<Core*>(self)->arrived_ = true;
    };
    arrivals_.channel_close_function = arrivals_.channel_eof_function;
  }
  ~Core() {
    if (wake_ >= 0) ::close(wake_);
  }

  // Runs fn on the owner thread; false when the session has ended.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      tasks_.push_back(std::move(fn));
    }
    wake();
    return true;
  }
  // Runs fn on the owner thread and waits for its result.
  template <class R>
  base::Result<R> call(std::function<base::Result<R>()> fn) {
    auto p = std::make_shared<std::promise<base::Result<R>>>();
    auto f = p->get_future();
    if (!post([p, fn = std::move(fn)] { p->set_value(fn()); })) return base::fail(closedError());
    return f.get();
  }
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void start(DialOptions opts, std::promise<base::Status> ready) {
    thread_ = std::thread([this, opts = std::move(opts), ready = std::move(ready)]() mutable {
      run(std::move(opts), std::move(ready));
    });
  }
  void requestClose() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool waitEnded(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mu_);
    return endedCv_.wait_for(lock, wait, [&] { return ended_; });
  }

  // Owner thread only.
  ssh_session session() const { return s_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  void adopt(std::shared_ptr<ChannelState> cs) { channels_.push_back(std::move(cs)); }
  // Marks the thread's pass as not idle whenever libssh buffers anything
  // for a channel, whichever call read it off the socket.
  void watch(ssh_channel ch) { ssh_set_channel_callbacks(ch, &arrivals_); }

 private:
  void run(DialOptions opts, std::promise<base::Status> ready);
  base::Status dial(const DialOptions& opts);
  bool pump();
  bool pumpChannel(ChannelState& cs);
  void finishChannel(ChannelState& cs, std::string error);
  void drainWake() {
    uint64_t v;
    (void)!::read(wake_, &v, sizeof v);
  }

  int wake_;
  mutable std::mutex mu_;
  mutable std::condition_variable endedCv_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  bool ended_ = false;
  std::thread thread_;
  ssh_session s_ = nullptr;
  std::chrono::milliseconds timeout_{30000};
  std::vector<std::shared_ptr<ChannelState>> channels_;
  // libssh reads the socket inside calls made for one channel (even a poll)
  // and buffers what it finds for any channel; the socket then stays quiet
  // while a reply waits. This flag, set by the arrival callbacks, keeps
  // the thread from sleeping on such a buffered reply. Owner thread only.
  ssh_channel_callbacks_struct arrivals_{};
  bool arrived_ = false;
};

base::Status Core::dial(const DialOptions& opts) {
  timeout_ = opts.timeout;
  // libssh reads port 0 as its default, 22: a missing port would reach a
  // server that nobody named, and its key would be recorded under port 0.
  if (opts.port <= 0 || opts.port > 65535) return base::fail("ssh: invalid port " + std::to_string(opts.port));
  s_ = ssh_new();
  if (!s_) return base::fail("ssh: cannot allocate a session");
  int no = 0, yes = 1;
  long secs = static_cast<long>(opts.timeout.count() / 1000);
  long usecs = static_cast<long>((opts.timeout.count() % 1000) * 1000);
  unsigned int port = static_cast<unsigned int>(opts.port);
  // The host goes first: setting it may also set a user from "user@host".
  if (ssh_options_set(s_, SSH_OPTIONS_HOST, opts.host.c_str()) < 0 ||
      ssh_options_set(s_, SSH_OPTIONS_PORT, &port) < 0 ||
      ssh_options_set(s_, SSH_OPTIONS_USER, opts.user.c_str()) < 0 ||
      ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
      // SFTP requests wait for their replies: small packets go out at once.
      ssh_options_set(s_, SSH_OPTIONS_NODELAY, &yes) < 0 ||
      ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &secs) < 0 || ssh_options_set(s_, SSH_OPTIONS_TIMEOUT_USEC, &usecs) < 0)
    return base::fail(sshError(s_));
  if (!opts.ciphers.empty() && (ssh_options_set(s_, SSH_OPTIONS_CIPHERS_C_S, opts.ciphers.c_str()) < 0 ||
                                ssh_options_set(s_, SSH_OPTIONS_CIPHERS_S_C, opts.ciphers.c_str()) < 0))
    return base::fail(sshError(s_));
  if (ssh_connect(s_) != SSH_OK) return base::fail(sshError(s_));

  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s_, &key) != SSH_OK) return base::fail(sshError(s_));
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  std::string type = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "";
  ssh_key_free(key);
  if (rc != SSH_OK || !b64) return base::fail("ssh: cannot read the server's host key");
  std::string keyText(b64);
  ssh_string_free_char(b64);
  TRY(VerifyHostKey(opts.knownHostsPath, opts.host, opts.port, type, keyText));

  rc = ssh_userauth_password(s_, nullptr, opts.password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL)
      return base::fail("ssh: unable to authenticate, attempted methods [password], no supported methods remain");
    return base::fail(sshError(s_));
  }
  return {};
}

void Core::run(DialOptions opts, std::promise<base::Status> ready) {
  auto dialled = dial(opts);
  bool ok = dialled.has_value();
  ready.set_value(std::move(dialled));
  if (ok) {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        if (closing_) break;
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      bool progress = pump();
      if (!ssh_is_connected(s_)) break;
      if (progress) continue;
      pollfd fds[2] = {{ssh_get_fd(s_), POLLIN, 0}, {wake_, POLLIN, 0}};
      (void)::poll(fds, 2, 1000);
      if (fds[1].revents) drainWake();
    }
  }
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    left.swap(tasks_);
  }
  // Tasks that raced the end still run, so their callers get an answer.
  for (auto& t : left) t();
  for (auto& cs : channels_) finishChannel(*cs, closedError().text());
  channels_.clear();
  if (s_) {
    ssh_disconnect(s_);
    ssh_free(s_);
    s_ = nullptr;
  }
  std::lock_guard lock(mu_);
  endedCv_.notify_all();
}

void Core::finishChannel(ChannelState& cs, std::string error) {
  if (cs.ch) {
    if (!ssh_channel_is_closed(cs.ch) && ssh_is_connected(s_)) ssh_channel_close(cs.ch);
    ssh_channel_free(cs.ch);
    cs.ch = nullptr;
  }
  ChannelSink* sink = nullptr;
  {
    std::lock_guard lock(cs.mu);
    if (cs.closed) return;
    cs.closed = true;
    if (!cs.peerEOF || !error.empty()) cs.error = std::move(error);
    sink = cs.sink;
    cs.cv.notify_all();
  }
  if (sink) sink->OnEnd(cs.error.empty() ? base::Error() : base::Error(cs.error));
}

bool Core::pump() {
  arrived_ = false;
  bool progress = false;
  for (auto& cs : channels_) progress |= pumpChannel(*cs);
  std::erase_if(channels_, [](const std::shared_ptr<ChannelState>& cs) { return cs->ch == nullptr; });
  return progress || arrived_;
}

bool Core::pumpChannel(ChannelState& cs) {
  if (!cs.ch) return false;
  bool progress = false;
  // Send what the window allows, so a full window never blocks the thread.
  std::string chunk;
  bool closeNow = false;
  {
    std::lock_guard lock(cs.mu);
    if (!cs.out.empty()) {
      size_t window = ssh_channel_window_size(cs.ch);
      size_t n = std::min({cs.out.size(), window, size_t{256} << 10});
      chunk.assign(cs.out, 0, n);
    }
    closeNow = cs.closeRequested && cs.out.empty();
  }
  if (!chunk.empty()) {
    int w = ssh_channel_write(cs.ch, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (w < 0) {
      finishChannel(cs, sshError(s_));
      return true;
    }
    std::lock_guard lock(cs.mu);
    cs.out.erase(0, static_cast<size_t>(w));
    cs.cv.notify_all();
    progress = w > 0;
  }
  if (closeNow) {
    finishChannel(cs, closedError().text());
    return true;
  }
  // Read while there is room; a sink takes everything at once.
  for (int rounds = 0; rounds < 16; ++rounds) {
    {
      std::lock_guard lock(cs.mu);
      if (!cs.sink && cs.in.size() >= kInboundCap) break;
    }
    char buf[kReadChunk];
    int r = ssh_channel_read_nonblocking(cs.ch, buf, sizeof buf, 0);
    if (r == SSH_ERROR) {
      finishChannel(cs, sshError(s_));
      return true;
    }
    if (r <= 0) break;
    progress = true;
    if (cs.sink) {
      cs.sink->OnData(std::string_view(buf, static_cast<size_t>(r)));
    } else {
      std::lock_guard lock(cs.mu);
      cs.in.append(buf, static_cast<size_t>(r));
      cs.cv.notify_all();
    }
  }
  if (ssh_channel_poll(cs.ch, 0) == SSH_EOF || ssh_channel_is_closed(cs.ch)) {
    {
      std::lock_guard lock(cs.mu);
      cs.peerEOF = true;
      cs.cv.notify_all();
    }
    finishChannel(cs, "");
    return true;
  }
  return progress;
}

Channel::Channel(std::shared_ptr<Core> core, std::shared_ptr<ChannelState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Channel::~Channel() { (void)Close(); }

base::Result<size_t> Channel::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->in.empty() || state_->closed || state_->closeRequested; });
  if (!state_->in.empty()) {
    size_t n = std::min(buf.size(), state_->in.size());
    bool wasFull = state_->in.size() >= kInboundCap;
    std::copy_n(state_->in.data(), n, buf.data());
    state_->in.erase(0, n);
    lock.unlock();
    if (wasFull) core_->wake();
    return n;
  }
  if (state_->closeRequested || !state_->error.empty()) return base::fail(closedError());
  return size_t{0};
}

base::Status Channel::Write(std::span<const uint8_t> data) {
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] {
      return state_->out.size() < kOutboundCap || state_->closed || state_->closeRequested;
    });
    if (state_->closed || state_->closeRequested) return base::fail(closedError());
    state_->out.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  core_->wake();
  return {};
}

base::Status Channel::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closeRequested || state_->closed) return {};
    state_->closeRequested = true;
    state_->cv.notify_all();
  }
  core_->wake();
  return {};
}

Session::Session(std::shared_ptr<Core> core, std::string user, std::string address)
    : core_(std::move(core)), user_(std::move(user)), address_(std::move(address)) {}

base::Result<std::unique_ptr<Session>> Session::Dial(const DialOptions& opts) {
  auto core = std::make_shared<Core>();
  std::promise<base::Status> ready;
  auto dialled = ready.get_future();
  core->start(opts, std::move(ready));
  auto st = dialled.get();
  if (!st) {
    core->join();
    return base::fail(std::move(st.error()));
  }
  return std::unique_ptr<Session>(new Session(core, opts.user, JoinHostPort(opts.host, opts.port)));
}

Session::~Session() {
  core_->requestClose();
  core_->join();
}

namespace {
base::Result<std::unique_ptr<Channel>> openChannel(const std::shared_ptr<Core>& core, ChannelSink* sink,
                                                   std::function<int(ssh_channel)> open) {
  auto state = std::make_shared<ChannelState>();
  state->sink = sink;
  Core* c = core.get();
  auto opened = core->call<bool>([c, state, open = std::move(open)]() -> base::Result<bool> {
    ssh_channel ch = ssh_channel_new(c->session());
    if (!ch) return base::fail(sshError(c->session()));
    c->watch(ch);
    if (open(ch) != SSH_OK) {
      std::string err = sshError(c->session());
      ssh_channel_free(ch);
      return base::fail(err);
    }
    state->ch = ch;
    c->adopt(state);
    return true;
  });
  if (!opened) return base::fail(std::move(opened.error()));
  return std::make_unique<Channel>(core, state);
}
}  // namespace

base::Result<std::unique_ptr<Channel>> Session::OpenDirectTCPIP(const std::string& host, int64_t port) {
  return openChannel(core_, nullptr, [host, port](ssh_channel ch) {
    return ssh_channel_open_forward(ch, host.c_str(), static_cast<int>(port), "127.0.0.1", 0);
  });
}

base::Result<std::unique_ptr<Channel>> Session::OpenSubsystem(const std::string& name, ChannelSink* sink) {
  return openChannel(core_, sink, [name](ssh_channel ch) {
    if (ssh_channel_open_session(ch) != SSH_OK) return SSH_ERROR;
    return ssh_channel_request_subsystem(ch, name.c_str());
  });
}

base::Status Session::SendKeepalive() {
  Core* c = core_.get();
  auto sent = core_->call<bool>([c]() -> base::Result<bool> {
    if (ssh_send_keepalive(c->session()) != SSH_OK || !ssh_is_connected(c->session()))
      return base::fail(sshError(c->session()));
    return true;
  });
  if (!sent) return base::fail(std::move(sent.error()));
  return {};
}

void Session::Close() { core_->requestClose(); }
bool Session::Ended() const { return core_->ended(); }
bool Session::WaitEnded(std::chrono::milliseconds wait) const { return core_->waitEnded(wait); }

struct KeepAlive::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool stopped = false;
  std::thread ticker;
};

KeepAlive::KeepAlive(Session& session, std::chrono::milliseconds interval) : state_(std::make_shared<State>()) {
  state_->ticker = std::thread([st = state_.get(), &session, interval] {
    // Short waits notice the end of the connection soon after it happens.
    constexpr std::chrono::milliseconds kWatch{100};
    std::unique_lock lock(st->mu);
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      auto wait = std::min<std::chrono::steady_clock::duration>(kWatch, next - std::chrono::steady_clock::now());
      if (st->cv.wait_for(lock, wait, [&] { return st->stop; })) break;
      if (session.Ended()) break;
      if (std::chrono::steady_clock::now() < next) continue;
      next += interval;
      lock.unlock();
      bool ok = session.SendKeepalive().has_value();
      lock.lock();
      if (!ok) break;
    }
    st->stopped = true;
  });
}

KeepAlive::~KeepAlive() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }
  state_->ticker.join();
}

bool KeepAlive::Stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

}  // namespace ssh
