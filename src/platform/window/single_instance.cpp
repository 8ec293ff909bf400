#include "platform/window/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/json.h"
#include "base/log.h"
#include "platform/paths/paths.h"

namespace platform::window {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kIoTimeoutMs = 5000;
constexpr auto kConnectPatience = std::chrono::seconds(2);

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

base::Status ensureDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(errnoText("mkdir " + dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(errnoText("lstat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("lock folder " + dir + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::fail("lock folder " + dir + " belongs to another user");
  if (st.st_mode & 022) return base::fail("lock folder " + dir + " is writable by other users");
  return {};
}

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool waitReady(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT, kIoTimeoutMs)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side; nullopt on a time-out, error or a
// message over the limit.
std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!waitReady(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// Sends mine to the holder and waits for its acknowledgement.
base::Status handOver(const std::string& socket_path, const SecondInstanceData& mine) {
  TRY_ASSIGN(sockaddr_un addr, socketAddress(socket_path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(errnoText("socket", errno));
  base::Status result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result = base::fail(errnoText("connect " + socket_path, errno));
  } else if (!writeAll(fd, EncodeLaunch(mine)) || ::shutdown(fd, SHUT_WR) != 0) {
    result = base::fail("sending the launch to " + socket_path + " failed");
  } else {
    char ack = 0;
    if (!waitReady(fd, POLLIN, kIoTimeoutMs) || ::recv(fd, &ack, 1, 0) != 1 || ack != '1') {
      result = base::fail("the running copy did not acknowledge the launch");
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string DefaultLockDirectory() { return platform::paths::RuntimeDir(); }

std::string EncodeLaunch(const SecondInstanceData& data) {
  base::json::Value v = base::json::Value::object();
  v["args"] = data.args;
  v["workingDirectory"] = data.working_directory;
  return base::json::write(v);
}

base::Result<SecondInstanceData> DecodeLaunch(std::string_view text) {
  TRY_ASSIGN(base::json::Value v, base::json::parse(text));
  SecondInstanceData out;
  if (const auto* args = base::json::find_ci(v, "args")) {
    if (!args->is_array() && !args->is_null()) return base::fail("launch args must be a list");
    if (args->is_array()) {
      for (const auto& a : *args) {
        if (!a.is_string()) return base::fail("launch args must be strings");
        out.args.push_back(a.get<std::string>());
      }
    }
  }
  if (const auto* wd = base::json::find_ci(v, "workingDirectory")) {
    if (!wd->is_string()) return base::fail("launch workingDirectory must be a string");
    out.working_directory = wd->get<std::string>();
  }
  return out;
}

SecondInstanceData CurrentLaunch() {
  SecondInstanceData data;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) data.args.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) data.working_directory = cwd;
  return data;
}

base::Result<InstanceLock::Outcome> InstanceLock::Acquire(const std::string& dir, const std::string& id,
                                                          const SecondInstanceData& mine, Receiver receive) {
  TRY(ensureDirectory(dir));
  std::string lock_path = dir + "/" + id + ".lock";
  std::string socket_path = dir + "/" + id + ".sock";
  TRY_ASSIGN(sockaddr_un addr, socketAddress(socket_path));

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return base::fail(errnoText("open " + lock_path, errno));

  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  base::Status last;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(lock_fd);
      return base::fail(errnoText("flock " + lock_path, err));
    }
    last = handOver(socket_path, mine);
    if (last) {
      ::close(lock_fd);
      Outcome out;
      out.handed_over = true;
      return out;
    }
    // The holder may be between taking the lock and listening, or exiting.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return base::fail("another copy holds " + lock_path + " but does not answer: " + last.error().text());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->lock_fd_ = lock_fd;
  lock->receive_ = std::move(receive);
  ::unlink(socket_path.c_str());  // left by a holder that died; we hold the lock now
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(errnoText("socket", errno));
  lock->listen_fd_ = fd;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(errnoText("bind " + socket_path, errno));
  }
  lock->socket_path_ = socket_path;
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(fd, 8) != 0) return base::fail(errnoText("listen " + socket_path, errno));
  if (::pipe2(lock->wake_fd_, O_CLOEXEC) != 0) return base::fail(errnoText("pipe", errno));
  lock->thread_ = std::thread([l = lock.get()] { l->listen(); });
  Outcome out;
  out.lock = std::move(lock);
  return out;
}

void InstanceLock::listen() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(conn);
      continue;
    }
    auto text = readAll(conn);
    std::optional<SecondInstanceData> data;
    if (text) {
      if (auto d = DecodeLaunch(*text)) {
        data = std::move(*d);
      } else {
        base::log::printf("Ignoring a malformed launch hand-off: {}", d.error().text());
      }
    }
    if (data) (void)writeAll(conn, "1");
    ::close(conn);
    if (data && receive_) receive_(*data);
  }
}

InstanceLock::~InstanceLock() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_fd_[1], &c, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  for (int fd : wake_fd_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace platform::window
