#include "fakes/backend/fake_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http_client.h"
#include "base/text.h"

extern char** environ;

namespace fakes {

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::iequals(k, name)) return v;
  return {};
}

std::vector<std::string> RecordedRequest::cookie_lines() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (base::iequals(k, "Cookie")) out.push_back(v);
  return out;
}

namespace {

// Reads one line from fd within the time limit.
base::Result<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("fake backend: no start-up line in time");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return base::fail("fake backend: ended before its start-up line");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

base::Result<std::unique_ptr<FakeBackend>> FakeBackend::start() {
  std::unique_ptr<FakeBackend> fb(new FakeBackend());
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-backend-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::fail("fake backend: cannot make a temp folder");
  fb->workdir_ = tmpl;

  int out_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) return base::fail("fake backend: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string script = ZORURUD_FAKE_BACKEND_SCRIPT;
  std::vector<std::string> args = {"/usr/bin/python3", script, "--workdir", fb->workdir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(in_pipe[1]);
    return base::fail("fake backend: cannot start /usr/bin/python3");
  }
  fb->pid_ = pid;
  fb->stdin_fd_ = in_pipe[1];
  auto line = read_line(out_pipe[0], std::chrono::seconds(30));
  close(out_pipe[0]);
  if (!line) return base::fail(line.error());
  auto doc = base::json::parse(*line);
  if (!doc) return base::fail(doc.error());
  fb->http_port_ = (*doc)["http"].get<uint16_t>();
  fb->https_port_ = (*doc)["https"].get<uint16_t>();
  fb->control_port_ = (*doc)["control"].get<uint16_t>();
  fb->proxy_port_ = (*doc)["proxy"].get<uint16_t>();
  std::ifstream ca((*doc)["ca_file"].get<std::string>());
  std::stringstream ss;
  ss << ca.rdbuf();
  fb->ca_pem_ = ss.str();
  return fb;
}

FakeBackend::~FakeBackend() {
  if (pid_ > 0) {
    // Closing its standard input ends the program; wait a little, then insist.
    if (stdin_fd_ >= 0) close(stdin_fd_);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!workdir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
}

std::string FakeBackend::http_host() const { return "127.0.0.1:" + std::to_string(http_port_); }
std::string FakeBackend::https_host() const { return "127.0.0.1:" + std::to_string(https_port_); }
std::string FakeBackend::http_url() const { return "http://" + http_host(); }
std::string FakeBackend::https_url() const { return "https://" + https_host(); }

base::Result<base::json::Value> FakeBackend::control(const std::string& method, const std::string& path,
                                                     const base::json::Value* body) {
  static base::http::Client client;
  base::http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  if (body) {
    req.body = base::json::write(*body);
    req.headers.set("Content-Type", "application/json");
  }
  TRY_ASSIGN(auto resp, client.send(req));
  if (resp.status != 200) return base::fail("fake backend control " + path + ": status " + std::to_string(resp.status));
  return base::json::parse(resp.body);
}

base::Status FakeBackend::reset() {
  base::json::Value empty = base::json::Value::object();
  TRY(control("POST", "/reset", &empty));
  return {};
}

base::Status FakeBackend::add_rule(const base::json::Value& rule) {
  TRY(control("POST", "/rules", &rule));
  return {};
}

base::Status FakeBackend::add_user(const std::string& email, const std::string& pem, int extra_factors) {
  base::json::Value doc = {{"email", email}, {"public_key_pem", pem}, {"extra_factors", extra_factors}};
  TRY(control("POST", "/users", &doc));
  return {};
}

base::Status FakeBackend::add_vm(const std::string& vm_id, const std::string& pem) {
  base::json::Value doc = {{"id", vm_id}, {"public_key_pem", pem}};
  TRY(control("POST", "/vms", &doc));
  return {};
}

base::Result<base::json::Value> FakeBackend::add_session(const base::json::Value& doc) {
  return control("POST", "/sessions", &doc);
}

base::Status FakeBackend::configure(const base::json::Value& config) {
  TRY(control("POST", "/config", &config));
  return {};
}

base::Result<base::json::Value> FakeBackend::stats() { return control("GET", "/stats", nullptr); }

base::Result<std::vector<RecordedRequest>> FakeBackend::requests() {
  TRY_ASSIGN(auto doc, control("GET", "/requests", nullptr));
  std::vector<RecordedRequest> out;
  for (const auto& r : doc) {
    RecordedRequest rec;
    rec.server = r["server"];
    rec.method = r["method"];
    rec.target = r["target"];
    rec.path = r["path"];
    rec.query = r["query"];
    rec.cookie = r["cookie"];
    if (r.contains("time")) rec.time = r["time"].get<double>();
    for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    auto body = base::base64_decode(r["body"].get<std::string>());
    if (body) rec.body = std::string(base::as_text(*body));
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace fakes
