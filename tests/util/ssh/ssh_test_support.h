// The shared sshd of the SSH tests and dial options pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/sshd/sshd_fixture.h"
#include "util/ssh/session.h"

namespace ssh::testing {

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
    o.timeout = std::chrono::seconds(5);
    return o;
  }
  fakes::SshdFixture sshd_;
  std::string knownHosts_;
};

}  // namespace ssh::testing
