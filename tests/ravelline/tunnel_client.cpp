// tunnel-client: drives the tunnel library from standard input, for the
// tests against the independent peer. One command per line; one answer
// line per command on standard output. Logs go to standard error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "ravelline/identity.h"
#include "ravelline/util/port_set.h"

namespace {

using namespace ravelline;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

std::string error_line(const base::Error& e) { return "error " + e.text(); }

int portset_json(const std::string& text) {
  util::PortSet set;
  auto st = set.UnmarshalJSON(text);
  say(*set.MarshalTOML());
  say(st ? "ok" : st.error().text());
  return 0;
}

class Session {
 public:
  explicit Session(std::unique_ptr<Identity> identity) : identity_(std::move(identity)) {}
  ~Session() { end(); }

  void dial(std::istringstream& args) {
    std::string address, trust_file;
    args >> address >> trust_file;
    int64_t timeout_ms = 0, delay_ms = 0, stale_ms = 0, poll_ms = 0, version_ms = 0;
    args >> timeout_ms >> delay_ms >> stale_ms >> poll_ms >> version_ms;
    if (client_) return say("error already dialled");
    std::ifstream in(trust_file);
    std::stringstream pem;
    pem << in.rdbuf();
    auto clone = identity_->Clone();
    if (auto st = clone->TrustCertificate(pem.str()); !st) return say(error_line(st.error()));
    ClientConfig config;
    config.DialTimeout = std::chrono::milliseconds(timeout_ms);
    config.DialDelay = std::chrono::milliseconds(delay_ms);
    config.MaxStaleDuration = std::chrono::milliseconds(stale_ms);
    config.PollStaleInterval = std::chrono::milliseconds(poll_ms);
    config.VersionTimeout = std::chrono::milliseconds(version_ms);  // 0: the library's default
    auto client = clone->Dial(address, config);
    if (!client) return say(error_line(client.error()));
    client_ = std::move(*client);
    served_.reset();
    server_ = std::thread([this] {
      auto st = client_->Serve();
      std::lock_guard lock(mu_);
      served_ = st ? std::string("none") : st.error().text();
    });
    say("ok");
  }

  void forward(std::istringstream& args) {
    unsigned local = 0, remote = 0;
    uint64_t timeout = 0;
    args >> local >> remote >> timeout;
    if (!client_) return say("error not dialled");
    auto port = client_->Forward(static_cast<uint16_t>(local), static_cast<uint16_t>(remote), static_cast<uint32_t>(timeout));
    say(port ? "local " + std::to_string(*port) : error_line(port.error()));
  }

  void stop(std::istringstream& args) {
    unsigned local = 0;
    args >> local;
    if (!client_) return say("error not dialled");
    auto st = client_->StopForwarding(static_cast<uint16_t>(local));
    say(st ? "ok" : error_line(st.error()));
  }

  void close() {
    if (!client_) return say("error not dialled");
    auto st = client_->Close();
    say(st ? "ok" : error_line(st.error()));
  }

  void wait() {
    if (!client_) return say("error not dialled");
    if (server_.joinable()) server_.join();
    std::lock_guard lock(mu_);
    say("served " + served_.value_or("none"));
    client_.reset();
  }

  // Whether Serve has returned, without waiting for it.
  void state() {
    if (!client_) return say("error not dialled");
    std::lock_guard lock(mu_);
    say(served_ ? "served" : "serving");
  }

  void end() {
    if (client_) (void)client_->Close();
    if (server_.joinable()) server_.join();
    client_.reset();
  }

 private:
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<Client> client_;
  std::thread server_;
  std::mutex mu_;
  std::optional<std::string> served_;  // guarded by mu_
};

int serve_commands(const std::string& cert_out, int log_level) {
  auto identity = DefaultProvider().GenRSAIdentity();
  if (!identity) {
    say(error_line(identity.error()));
    return 1;
  }
  if (log_level > 0) (*identity)->SetClientLogLevel(static_cast<LogLevel>(log_level));
  {
    std::ofstream out(cert_out);
    out << (*identity)->Certificate();
    if (!out) {
      say("error cannot write " + cert_out);
      return 1;
    }
  }
  Session session(std::move(*identity));
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream args(line);
    std::string command;
    args >> command;
    if (command == "dial") session.dial(args);
    else if (command == "forward") session.forward(args);
    else if (command == "stop") session.stop(args);
    else if (command == "close") session.close();
    else if (command == "wait") session.wait();
    else if (command == "state") session.state();
    else if (!command.empty()) say("error unknown command " + command);
  }
  session.end();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--portset-json") return portset_json(args[1]);
  if (args.size() >= 2 && args[0] == "--cert-out") {
    int level = 0;
    if (args.size() == 4 && args[2] == "--log-level") level = std::stoi(args[3]);
    return serve_commands(args[1], level);
  }
  std::cerr << "usage: tunnel-client --portset-json TEXT | --cert-out FILE [--log-level N]\n";
  return 2;
}
