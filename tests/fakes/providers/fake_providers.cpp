#include "fakes/providers/fake_providers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/text.h"

extern char** environ;

namespace fakes {

std::string ProviderRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::iequals(k, name)) return v;
  return {};
}

bool ProviderRequest::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::iequals(h.first, name)) return true;
  return false;
}

namespace {

base::Result<std::string> readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("fake providers: no start-up line in time");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return base::fail("fake providers: ended before its start-up line");
    if (c == '\n') return line;
    line += c;
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<std::unique_ptr<FakeProviders>> FakeProviders::start(const std::string& fixture, bool tls) {
  std::unique_ptr<FakeProviders> fp(new FakeProviders());
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-providers-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::fail("fake providers: cannot make a temp folder");
  fp->workdir_ = tmpl;
  fp->tls_ = tls;
  std::string fixturePath = fixture.empty() ? std::string(ZORURUD_FAKE_PROVIDERS_DIR "/fixture.json") : fixture;
  auto doc = base::json::parse(slurp(fixturePath));
  if (!doc) return base::fail(base::Error::wrap("fake providers: fixture", std::move(doc.error())));
  fp->fixture_ = std::move(*doc);

  int outPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) return base::fail("fake providers: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  std::vector<std::string> args = {"/usr/bin/python3", ZORURUD_FAKE_PROVIDERS_DIR "/fake_providers.py", "--fixture",
                                   fixturePath};
  if (tls) {
    args.push_back("--tls-workdir");
    args.push_back(fp->workdir_);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    close(inPipe[1]);
    return base::fail("fake providers: cannot start /usr/bin/python3");
  }
  fp->pid_ = pid;
  fp->stdin_fd_ = inPipe[1];
  auto line = readLine(outPipe[0], std::chrono::seconds(30));
  close(outPipe[0]);
  if (!line) return base::fail(line.error());
  unsigned port = 0, download = 0;
  if (std::sscanf(line->c_str(), "port %u download %u", &port, &download) != 2)
    return base::fail("fake providers: bad start-up line " + *line);
  fp->port_ = static_cast<uint16_t>(port);
  fp->download_port_ = static_cast<uint16_t>(download);
  if (tls) fp->ca_pem_ = slurp(fp->workdir_ + "/ca.pem");
  return fp;
}

FakeProviders::~FakeProviders() {
  if (pid_ > 0) {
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

std::string FakeProviders::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

base::json::Value FakeProviders::provider_settings() const {
  struct Roots {
    const char* name;
    const char* api;
    const char* content;
  };
  const Roots roots[] = {{"box", "box/2.0/", "box/2.0/"},
                         {"dropbox", "dropbox/2/", "dropbox-content/2/"},
                         {"googledrive", "google/drive/v3/", "google/drive/v3/"},
                         {"onedrive", "graph/v1.0/", "onedrive-api/v1.0/"}};
  base::json::Value out = base::json::Value::object();
  for (const auto& r : roots) {
    const auto& f = fixture_[r.name];
    out[r.name] = {{"clientID", f.value("client_id", "")},
                   {"clientSecret", f.value("client_secret", "")},
                   {"authURL", url() + "oauth/" + r.name + "/authorize"},
                   {"tokenURL", url() + "oauth/" + r.name + "/token"},
                   {"apiURL", url() + r.api},
                   {"contentURL", url() + r.content}};
  }
  return out;
}

base::Result<std::string> FakeProviders::write_provider_settings() const {
  std::string path = workdir_ + "/providers.json";
  TRY(base::write_file(path, base::json::write(provider_settings())));
  return path;
}

base::Result<base::json::Value> FakeProviders::control(const std::string& method, const std::string& path,
                                                       const std::string& body) {
  base::http::ClientOptions o;
  o.proxy_from_environment = false;
  o.ca_certs_pem = ca_pem_;
  o.timeout = std::chrono::seconds(10);
  base::http::Client client(o);
  base::http::ClientRequest req;
  req.method = method;
  req.url = url() + "_control/" + path;
  req.body = body;
  TRY_ASSIGN(auto resp, client.send(req));
  if (resp.status != 200) return base::fail("fake providers: control " + path + ": HTTP " + std::to_string(resp.status));
  return base::json::parse(resp.body);
}

base::Status FakeProviders::reset() {
  TRY(control("POST", "reset", "{}"));
  return {};
}

base::Status FakeProviders::add_fault(const base::json::Value& rule) {
  TRY(control("POST", "fault", base::json::write(rule)));
  return {};
}

base::Result<std::vector<ProviderRequest>> FakeProviders::requests() {
  TRY_ASSIGN(auto doc, control("GET", "log", ""));
  std::vector<ProviderRequest> out;
  for (const auto& e : doc) {
    ProviderRequest r;
    r.server = e.value("server", "");
    r.method = e.value("method", "");
    r.target = e.value("target", "");
    r.body = e.value("body", "");
    for (const auto& h : e["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace fakes
