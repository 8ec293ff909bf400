// The shared sshd of the SSH tests and dial options pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/sshd/sshd_fixture.h"
#include "ssh/session.h"

namespace ssh::testing {

// A loopback port that accepts connections and never says anything.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One server per test case; the known_hosts file is fresh for each.
class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = sshd_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
    knownHosts_ = sshd_.Dir() + "/known_hosts";
  }
  DialOptions Options() const {
    DialOptions o;
    o.host = "127.0.0.1";
    o.port = sshd_.Port();
    o.user = sshd_.User();
    o.password = sshd_.Password();
    o.knownHostsPath = knownHosts_;
    o.timeout = std::chrono::seconds(30);
    return o;
  }
  fakes::SshdFixture sshd_;
  std::string knownHosts_;
};

}  // namespace ssh::testing
