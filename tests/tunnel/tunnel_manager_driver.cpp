// tunnel-manager-driver: drives the tunnel manager from standard input, for
// the tests against the independent peer. Each line is "TAG COMMAND ARGS"
// and runs on its own thread, so a hanging connect does not hold the
// others; its answer line is "TAG ANSWER". Logs go to standard error.
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tunnel/manager.h"

namespace {

class Driver {
 public:
  explicit Driver(std::unique_ptr<tunnel::Manager> manager) : manager_(std::move(manager)) {}
  ~Driver() {
    for (auto& t : tasks_) t.join();
  }

  void start(const std::string& line) {
    tasks_.emplace_back([this, line] { run(line); });
  }

 private:
  void say(const std::string& tag, const std::string& answer) {
    std::lock_guard lock(mu_);
    std::cout << tag << " " << answer << std::endl;
  }

  void run(const std::string& line) {
    std::istringstream args(line);
    std::string tag, command, vm;
    args >> tag >> command >> vm;
    if (command == "connect") {
      std::string address, pem_file;
      args >> address >> pem_file;
      std::ifstream in(pem_file);
      std::stringstream pem;
      pem << in.rdbuf();
      auto f = manager_->Zorurud(vm, address, pem.str());
      if (!f) return say(tag, "error " + f.error().text());
      std::lock_guard lock(mu_);
      auto& number = numbers_[f->get()];
      if (number == 0) number = static_cast<int>(numbers_.size());
      forwarders_[vm] = *f;
      std::cout << tag << " ok " << number << std::endl;
    } else if (command == "forward") {
      int remote = 0;
      args >> remote;
      std::shared_ptr<tunnel::Forwarder> f;
      {
        std::lock_guard lock(mu_);
        f = forwarders_[vm];
      }
      if (!f) return say(tag, "error no forwarder");
      auto local = f->Forward(static_cast<uint16_t>(remote));
      say(tag, local ? "local " + std::to_string(*local) : "error " + local.error().text());
    } else if (command == "close") {
      std::vector<uint16_t> ports;
      for (int p; args >> p;) ports.push_back(static_cast<uint16_t>(p));
      auto info = manager_->Close(vm, ports);
      say(tag, info ? base::json::write(tunnel::ToJSON(*info)) : "error " + info.error().text());
    } else if (command == "closeall") {
      auto st = manager_->CloseAll();
      say(tag, st ? "ok" : "error " + st.error().text());
    } else if (command == "info") {
      say(tag, base::json::write(tunnel::ToJSON(manager_->GetInfo(vm))));
    } else if (command == "infos") {
      say(tag, base::json::write(tunnel::ToJSON(manager_->GetAllInfos())));
    } else {
      say(tag, "error unknown command");
    }
  }

  std::unique_ptr<tunnel::Manager> manager_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<tunnel::Forwarder>> forwarders_;  // guarded by mu_: last connect's
  std::map<const tunnel::Forwarder*, int> numbers_;                       // guarded by mu_
  std::vector<std::thread> tasks_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string cert_out;
  tunnel::ManagerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--cert-out") cert_out = argv[i + 1];
    else if (flag == "--dial-timeout-ms") options.DialTimeout = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    else if (flag == "--dial-delay-ms") options.DialDelay = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    else if (flag == "--version-timeout-ms") options.VersionTimeout = std::chrono::milliseconds(std::stoll(argv[i + 1]));
  }
  auto manager = tunnel::NewManager(ravelline::DefaultProvider(), options);
  if (!manager) {
    std::cout << "error " << manager.error().text() << std::endl;
    return 1;
  }
  {
    std::ofstream out(cert_out, std::ios::binary);
    out << (*manager)->CertificatePEM();
  }
  std::cout << "ready" << std::endl;
  {
    Driver driver(std::move(*manager));
    for (std::string line; std::getline(std::cin, line);)
      if (!line.empty()) driver.start(line);
  }
  return 0;
}
