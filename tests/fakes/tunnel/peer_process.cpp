#include "fakes/tunnel/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace fakes {
namespace {

// One line from the child; the child answers every command at once or
// within its own time limits, so a plain blocking read is enough.
base::Result<std::string> read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail("tunnel peer: ended before answering");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

base::Result<std::unique_ptr<TunnelPeerProcess>> TunnelPeerProcess::start() {
  std::unique_ptr<TunnelPeerProcess> p(new TunnelPeerProcess());
  std::string tmpl = (std::filesystem::temp_directory_path() / "tunnel-peer-process-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::fail("tunnel peer: cannot make a temp folder");
  p->dir_ = tmpl;

  int out_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::fail("tunnel peer: pipe failed");
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return base::fail("tunnel peer: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string python = "/usr/bin/python3", script = ZORURUD_TUNNEL_PEER_SCRIPT;
  std::vector<char*> argv{python.data(), script.data(), nullptr};
  int rc = ::posix_spawn(&p->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  p->in_ = in_pipe[1];
  p->out_ = out_pipe[0];
  if (rc != 0) {
    p->pid_ = -1;
    return base::fail("tunnel peer: cannot start " + python);
  }
  TRY_ASSIGN(auto line, read_line(p->out_));
  auto doc = base::json::parse(line);
  if (!doc) return base::fail("tunnel peer: bad start-up line: " + line);
  p->address_ = (*doc)["address"].get<std::string>();
  p->echo_ = (*doc)["echo"].get<uint16_t>();
  p->trustPEM_ = (*doc)["trust_pem"].get<std::string>();
  return p;
}

TunnelPeerProcess::~TunnelPeerProcess() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Result<std::string> TunnelPeerProcess::ask(const std::string& command) {
  std::string line = command + "\n";
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return base::fail("tunnel peer: cannot send a command");
  return read_line(out_);
}

base::Status TunnelPeerProcess::trust(const std::string& client_cert_pem) {
  std::string file = dir_ + "/client.pem";
  std::ofstream(file, std::ios::binary) << client_cert_pem;
  TRY_ASSIGN(auto answer, ask("trust " + file));
  if (answer != "ok") return base::fail("tunnel peer: " + answer);
  return {};
}

bool TunnelPeerProcess::saw_closing(int index) {
  auto answer = ask("closing " + std::to_string(index));
  return answer && *answer == "ok";
}

int TunnelPeerProcess::connections() {
  auto answer = ask("connections");
  return answer ? std::stoi(*answer) : -1;
}

}  // namespace fakes
