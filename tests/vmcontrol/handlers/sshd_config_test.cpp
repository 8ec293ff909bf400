/*
 * Renders the SSH server configuration from a parameter struct and checks the text, then checks
 * how template mistakes are reported. Parsing finds the mistakes, so executing a parsed template
 * simply returns a string.
 */
#include <gtest/gtest.h>

#include "vmcontrol/handlers/sshd_config.h"

namespace vmcontrol::handlers {
namespace {

TEST(SshdConfig, FillsEveryParameterAndKeepsTheDropLockedDown) {
  SshdConfigParams p;
  p.Port = 2222;
  p.ConfigDir = "/etc/drop";
  p.SyslogFacility = "AUTH";
  p.UsePAM = false;
  p.PidFile = "/run/drop.pid";
  p.SFTPGroupName = "dropusers";
  std::string text = SshdConfigTemplate().Execute(p);
  // Each expected text ends with a newline so that a longer value cannot pass: Port 22220 would
  // not match. ConfigDir shows up only inside the host key path, and the false UsePAM is written
  // as no.
  for (const char* line : {"Port 2222\n", "ListenAddress 127.0.0.1\n", "HostKey /etc/drop/ssh_host_ed25519_key\n",
                           "SyslogFacility AUTH\n", "PidFile /run/drop.pid\n", "UsePAM no\n",
                           "PasswordAuthentication yes\n", "PermitRootLogin no\n", "AllowTcpForwarding no\n",
                           "PermitTunnel no\n", "X11Forwarding no\n", "AllowGroups dropusers\n",
                           "ForceCommand internal-sftp -P read,remove,rmdir\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // No opening braces may remain, which would mean a placeholder was copied instead of filled.
  EXPECT_EQ(text.find("{{"), std::string::npos);
}

TEST(SshdConfig, TemplatesThatDoNotParse) {
  struct Case {
    const char* text;
    // The three rows are a missing closing brace, a field that does not exist, and a name without
    // its leading dot.
    const char* error;
  } cases[] = {
      {"Port {{.Port}", "template: unclosed action"},
      {"Port {{.Nope}}", "template: unknown field Nope"},
      {"Port {{Port}}", "template: bad action {{Port}}"},
  };
  for (const auto& c : cases) {
    auto t = SshdTemplate::Parse(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().text(), c.error);
  }
  auto plain = SshdTemplate::Parse("no fields");
  ASSERT_TRUE(plain);
  // Text without placeholders comes out unchanged, even with default parameters.
  EXPECT_EQ(plain->Execute({}), "no fields");
}

}  // namespace
}  // namespace vmcontrol::handlers
