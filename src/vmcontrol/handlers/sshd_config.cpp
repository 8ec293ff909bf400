/*
 * Holds the sshd_config template and the small engine that fills it in. Parse cuts the text into
 * literal and field pieces and checks the field names, so Execute has only to join the pieces and
 * cannot fail on a name. The built-in text is parsed once during static initialisation.
 */
#include "vmcontrol/handlers/sshd_config.h"

#include <cstdio>
#include <cstdlib>

namespace vmcontrol::handlers {
namespace {

// The names Parse accepts. Each needs its own branch in fieldValue, whose last line answers for
// whatever the earlier tests did not match.
constexpr const char* kFields[] = {"Port", "ConfigDir", "SyslogFacility", "UsePAM", "PidFile", "SFTPGroupName"};

constexpr const char* kSshdConfig =
    "Port {{.Port}}\n"
    "ListenAddress 127.0.0.1\n"
    "HostKey {{.ConfigDir}}/ssh_host_ed25519_key\n"
    "HostKey {{.ConfigDir}}/ssh_host_rsa_key\n"
    "SyslogFacility {{.SyslogFacility}}\n"
    "LogLevel INFO\n"
    "PidFile {{.PidFile}}\n"
    "UsePAM {{.UsePAM}}\n"
    "PasswordAuthentication yes\n"
    "PermitRootLogin no\n"
    "AllowTcpForwarding no\n"
    "AllowStreamLocalForwarding no\n"
    "AllowAgentForwarding no\n"
    "PermitTunnel no\n"
    "X11Forwarding no\n"
    "AllowGroups {{.SFTPGroupName}}\n"
    "Subsystem sftp internal-sftp\n"
    "ForceCommand internal-sftp -P read,remove,rmdir\n";

std::string fieldValue(const SshdConfigParams& p, const std::string& name) {
  if (name == "Port") return std::to_string(p.Port);
  if (name == "ConfigDir") return p.ConfigDir;
  if (name == "SyslogFacility") return p.SyslogFacility;
  // sshd spells its booleans yes and no.
  if (name == "UsePAM") return p.UsePAM ? "yes" : "no";
  if (name == "PidFile") return p.PidFile;
  return p.SFTPGroupName;
}

// Checked once, when the program is loaded.
const SshdTemplate kParsed = [] {
  auto t = SshdTemplate::Parse(kSshdConfig);
  if (!t) {
    std::fprintf(stderr, "sshd_config template: %s\n", t.error().text().c_str());
    std::abort();
  }
  return *t;
}();

}  // namespace

base::Result<SshdTemplate> SshdTemplate::Parse(const std::string& text) {
  // For example, "Port {{.Port}}\n" becomes the literal "Port ", the field Port and the literal
  // "\n".
  SshdTemplate t;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    if (open == std::string::npos) {
      t.pieces_.push_back({false, text.substr(at)});
      break;
    }
    // Skipped when a field starts right at the scan position, so adjacent fields leave no empty
    // literal between them.
    if (open > at) t.pieces_.push_back({false, text.substr(at, open - at)});
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) return base::fail("template: unclosed action");
    std::string action = text.substr(open + 2, close - open - 2);
    // The size test comes first, so "{{}}" and "{{.}}" fail before a name is cut out. Spaces count
    // too: "{{ .Port }}" fails because its action starts with a blank.
    if (action.size() < 2 || action[0] != '.') return base::fail("template: bad action {{" + action + "}}");
    std::string name = action.substr(1);
    bool known = false;
    for (const char* f : kFields) known = known || name == f;
    if (!known) return base::fail("template: unknown field " + name);
    t.pieces_.push_back({true, name});
    at = close + 2;
  }
  return t;
}

std::string SshdTemplate::Execute(const SshdConfigParams& params) const {
  std::string out;
  for (const auto& p : pieces_) out += p.field ? fieldValue(params, p.text) : p.text;
  return out;
}

const SshdTemplate& SshdConfigTemplate() { return kParsed; }

}  // namespace vmcontrol::handlers
