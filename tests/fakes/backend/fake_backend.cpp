/*
 * Runs the fake backend script as a Python child process with its own temp folder and talks to it
 * over HTTP on loopback. The ports come from one JSON line the child prints at start-up, so no
 * request can be made before that line is read. From then on the scripting and statistics calls
 * build a JSON document and pass it through one helper, which takes a status other than 200 as an
 * error. The recordings come back the same way and are unpacked into plain structs.
 */
#include "fakes/backend/fake_backend.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/http_client.h"
#include "base/text.h"
#include "fakes/common/child_process.h"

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

base::Result<std::unique_ptr<FakeBackend>> FakeBackend::start() {
  // The constructor is private, so std::make_unique cannot reach it. From here on an early return
  // destroys fb, which cleans up with whatever fields were set so far.
  std::unique_ptr<FakeBackend> fb(new FakeBackend());
  TRY_ASSIGN(fb->workdir_, MakeTempFolder("fake-backend", "fake backend"));
  ChildSpec spec;
  spec.argv = {"/usr/bin/python3", ZORURUD_FAKE_BACKEND_SCRIPT, "--workdir", fb->workdir_};
  TRY_ASSIGN(auto child, StartChild(spec, "fake backend"));
  // Stored before the wait below: if the start-up line is late or unreadable, the destructor
  // already knows the child it has to finish.
  fb->pid_ = child.pid;
  fb->stdin_fd_ = child.input;
  TRY_ASSIGN(std::string line, ReadStartUpLine(child.output, std::chrono::seconds(30), "fake backend"));
  auto doc = base::json::parse(line);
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
  // Closing its standard input ends the program; wait a little, then insist.
  FinishChild(pid_, stdin_fd_, std::chrono::seconds(2));
  // Removed only after the child was finished, since the child uses this folder as its workdir.
  RemoveTempFolder(workdir_);
}

std::string FakeBackend::http_host() const { return "127.0.0.1:" + std::to_string(http_port_); }
std::string FakeBackend::https_host() const { return "127.0.0.1:" + std::to_string(https_port_); }
std::string FakeBackend::http_url() const { return "http://" + http_host(); }
std::string FakeBackend::https_url() const { return "https://" + https_host(); }

base::Result<base::json::Value> FakeBackend::control(const std::string& method, const std::string& path,
                                                     const base::json::Value* body) {
  // One client serves all calls and all FakeBackend objects; the control port is put in the URL on
  // each call, so several backends can run side by side.
  static base::http::Client client;
  base::http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  // A null body sends neither content nor a Content-Type, as the GET calls want.
  if (body) {
    req.body = base::json::write(*body);
    req.headers.set("Content-Type", "application/json");
  }
  TRY_ASSIGN(auto resp, client.send(req));
  if (resp.status != 200) return base::fail("fake backend control " + path + ": status " + std::to_string(resp.status));
  return base::json::parse(resp.body);
}

base::Status FakeBackend::reset() {
  // A pointer to an empty object, not null, so that the POST carries a JSON body.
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
    // Each header is a [name, value] pair. They go into a list, not a map, so repeated names and
    // their order survive, which cookie_lines() depends on.
    for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    // Base64 lets the JSON carry bodies of arbitrary bytes; one that does not decode leaves
    // rec.body empty.
    auto body = base::base64_decode(r["body"].get<std::string>());
    if (body) rec.body = std::string(base::as_text(*body));
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace fakes
