// How the tests log in to an SshdFixture: its account by password, its host
// key checked against the fixture's known_hosts. Header-only, for tests that
// link the SSH client.
#pragma once

#include <chrono>

#include "fakes/sshd/sshd_fixture.h"
#include "ssh/session.h"

namespace fakes {

inline ssh::DialOptions DialOptionsFor(const SshdFixture& sshd) {
  ssh::DialOptions o;
  o.host = "127.0.0.1";
  o.port = sshd.Port();
  o.user = sshd.User();
  o.password = sshd.Password();
  o.knownHostsPath = sshd.Dir() + "/known_hosts";
  o.timeout = std::chrono::seconds(30);
  return o;
}

}  // namespace fakes
