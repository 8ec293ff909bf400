#include "fakes/providers/fake_providers.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/http_client.h"
#include "base/text.h"
#include "fakes/common/child_process.h"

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

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<std::unique_ptr<FakeProviders>> FakeProviders::start(const std::string& fixture, bool tls) {
  std::unique_ptr<FakeProviders> fp(new FakeProviders());
  TRY_ASSIGN(fp->workdir_, MakeTempFolder("fake-providers", "fake providers"));
  fp->tls_ = tls;
  std::string fixturePath = fixture.empty() ? std::string(ZORURUD_FAKE_PROVIDERS_DIR "/fixture.json") : fixture;
  auto doc = base::json::parse(slurp(fixturePath));
  if (!doc) return base::fail(base::Error::wrap("fake providers: fixture", std::move(doc.error())));
  fp->fixture_ = std::move(*doc);

  ChildSpec spec;
  spec.argv = {"/usr/bin/python3", ZORURUD_FAKE_PROVIDERS_DIR "/fake_providers.py", "--fixture", fixturePath};
  if (tls) {
    spec.argv.push_back("--tls-workdir");
    spec.argv.push_back(fp->workdir_);
  }
  TRY_ASSIGN(auto child, StartChild(spec, "fake providers"));
  fp->pid_ = child.pid;
  fp->stdin_fd_ = child.input;
  TRY_ASSIGN(std::string line, ReadStartUpLine(child.output, std::chrono::seconds(30), "fake providers"));
  unsigned port = 0, download = 0;
  if (std::sscanf(line.c_str(), "port %u download %u", &port, &download) != 2)
    return base::fail("fake providers: bad start-up line " + line);
  fp->port_ = static_cast<uint16_t>(port);
  fp->download_port_ = static_cast<uint16_t>(download);
  if (tls) fp->ca_pem_ = slurp(fp->workdir_ + "/ca.pem");
  return fp;
}

FakeProviders::~FakeProviders() {
  FinishChild(pid_, stdin_fd_, std::chrono::seconds(2));
  RemoveTempFolder(workdir_);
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
