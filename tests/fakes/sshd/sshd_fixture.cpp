#include "fakes/sshd/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fakes/common/child_process.h"
#include "support/wait.h"

namespace fakes {

namespace fs = std::filesystem;

struct SshdFixture::Conn {
  int a = -1;
  int b = -1;
  std::atomic<bool> open{true};
};

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace

SshdFixture::SshdFixture() : SshdFixture(Options{}) {}
SshdFixture::SshdFixture(Options opts) : opts_(std::move(opts)) {}

SshdFixture::~SshdFixture() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string SshdFixture::Start() {
  if (::geteuid() != 0) return "the sshd fixture needs root (it mounts in a private namespace and adds a test account)";
  if (::access("/usr/sbin/sshd", X_OK) != 0) return "no /usr/sbin/sshd";
  char tmpl[] = "/tmp/zr-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) return "mkdtemp failed";
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  home_ = dir_ + "/home";
  fs::create_directories(home_);
  ::chown(home_.c_str(), Uid(), Uid());

  std::string hash = run("openssl passwd -6 '" + opts_.password + "'");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  if (hash.empty()) return "openssl passwd failed";
  std::stringstream passwd, shadow;
  passwd << std::ifstream("/etc/passwd").rdbuf();
  shadow << std::ifstream("/etc/shadow").rdbuf();
  writeFile(dir_ + "/passwd", passwd.str() + opts_.user + ":x:" + std::to_string(Uid()) + ":" + std::to_string(Uid()) +
                                  "::" + home_ + ":/bin/sh\n", 0644);
  writeFile(dir_ + "/shadow", shadow.str() + opts_.user + ":" + hash + ":19000:0:99999:7:::\n", 0640);

  sshdPort_ = freePort();
  std::string err = startSshd();
  if (!err.empty()) return err;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0)
    return "relay cannot listen";
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  relayPort_ = ntohs(a.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return "pipe failed";
  relay_ = std::thread([this] { relayLoop(); });
  return "";
}

std::string SshdFixture::startSshd() {
  std::string key = dir_ + "/host_key";
  fs::remove(key);
  fs::remove(key + ".pub");
  run("ssh-keygen -q -t " + opts_.hostKeyType + " -N '' -f " + key + " >/dev/null 2>&1");
  if (!fs::exists(key)) return "ssh-keygen failed";
  std::string cfg = "Port " + std::to_string(sshdPort_) +
                    "\nListenAddress 127.0.0.1\nHostKey " + key +
                    "\nUsePAM no\nStrictModes no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                    "PubkeyAuthentication yes\nAuthorizedKeysFile " + dir_ + "/authorized_keys\n"
                    "Subsystem sftp " + opts_.sftpSubsystem + "\nLogLevel DEBUG1\nPidFile none\nAllowTcpForwarding yes\n"
                    "MaxStartups 100\nMaxSessions 100\n";
  for (const auto& l : opts_.extraConfig) cfg += l + "\n";
  writeFile(dir_ + "/sshd_config", cfg, 0644);
  std::string script = "mount -t tmpfs tmpfs /run && mkdir -p /run/sshd && mount --bind " + dir_ +
                       "/passwd /etc/passwd && mount --bind " + dir_ + "/shadow /etc/shadow && exec /usr/sbin/sshd -D -e -f " +
                       dir_ + "/sshd_config";
  ChildSpec spec;
  spec.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script};
  spec.pipeInput = false;
  spec.outputFile = dir_ + "/sshd.log";
  auto child = StartChild(spec, "sshd");
  if (!child) return child.error().text();
  pid_ = child->pid;
  bool listening = false, ended = false;
  test_support::waitUntil([&] {
    int fd = connectLoopback(sshdPort_);
    if (fd >= 0) ::close(fd);
    listening = fd >= 0;
    ended = !listening && ChildEnded(pid_);
    return listening || ended;
  });
  if (listening) return "";
  if (ended) {
    pid_ = -1;
    return "sshd did not start: " + Log();
  }
  return "sshd did not listen: " + Log();
}

std::string SshdFixture::Restart(const std::string& keyType) {
  StopChild(std::exchange(pid_, -1));
  if (!keyType.empty()) opts_.hostKeyType = keyType;
  return startSshd();
}

void SshdFixture::Stop() {
  if (relay_.joinable()) {
    (void)!::write(stopPipe_[1], "x", 1);
    relay_.join();
  }
  CutAll();
  for (auto& t : pumps_) t.join();
  pumps_.clear();
  for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  StopChild(std::exchange(pid_, -1));
}

std::vector<pid_t> SshdFixture::SubsystemProcesses() const {
  std::string program = fs::path(opts_.sftpSubsystem).filename().string().substr(0, 15);
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, name)
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    procs[pid] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> out;
  for (const auto& [pid, info] : procs) {
    if (info.second != program) continue;
    for (pid_t up = info.first; up > 1 && procs.count(up); up = procs[up].first)
      if (up == pid_) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

std::string SshdFixture::Log() const {
  std::stringstream s;
  s << std::ifstream(dir_ + "/sshd.log").rdbuf();
  return s.str();
}

int SshdFixture::Open() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& c : conns_) n += c->open ? 1 : 0;
  return n;
}

void SshdFixture::CutAll() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_)
    if (c->open.exchange(false)) {
      ::shutdown(c->a, SHUT_RDWR);
      ::shutdown(c->b, SHUT_RDWR);
    }
}

void SshdFixture::relayLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int a = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) continue;
    ++accepted_;
    int b = connectLoopback(sshdPort_);
    if (b < 0) {
      ::close(a);
      continue;
    }
    // The relay passes bytes as they come; coalescing would add delays the
    // real path does not have.
    int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->a = a;
    c->b = b;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    pumps_.emplace_back([this, c] {
      char buf[65536];
      for (;;) {
        pollfd p[2] = {{c->a, POLLIN, 0}, {c->b, POLLIN, 0}};
        if (::poll(p, 2, 200) < 0) break;
        if (!c->open) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          if (n <= 0) {
            done = true;
            break;
          }
          int to = i == 0 ? c->b : c->a;
          for (ssize_t off = 0; off < n;) {
            // A side that has closed must end the relay, not raise SIGPIPE.
            ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) {
              done = true;
              break;
            }
            off += w;
          }
        }
        if (done) break;
      }
      std::lock_guard done(mu_);
      c->open = false;
      ::close(c->a);
      ::close(c->b);
    });
  }
}

}  // namespace fakes
