// fake-sshd: the sshd fixture as a program, for peers in other languages.
// Starts the server with the system's own sftp program (so a test can stop
// it), prints one JSON line {"port", "user", "password", "home", "uid"}
// and ends, stopping sshd, when its standard input closes.
// "pids" on a line of input prints the sftp program's processes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/json.h"
#include "fakes/sshd/sshd_fixture.h"

int main() {
  fakes::SshdFixture sshd(fakes::SshdFixture::Options{.sftpSubsystem = "/usr/lib/openssh/sftp-server"});
  if (auto why = sshd.Start(); !why.empty()) {
    std::printf("%s\n", base::json::Value{{"error", why}}.dump().c_str());
    return 0;
  }
  base::json::Value info = {{"port", sshd.Port()}, {"user", sshd.User()}, {"password", sshd.Password()},
                            {"home", sshd.Home()}, {"uid", sshd.Uid()}};
  std::printf("%s\n", info.dump().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "pids") continue;
    base::json::Value pids = base::json::Value::array();
    for (pid_t p : sshd.SubsystemProcesses()) pids.push_back(p);
    std::printf("%s\n", pids.dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}
