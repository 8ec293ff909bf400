// The configuration text of an SSH daemon that serves only a write-only SFTP
// drop, kept with the core service's package. Nothing in this system starts
// such a daemon; the template is checked when the program starts, and a
// template that does not parse stops it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vmcontrol::handlers {

struct SshdConfigParams {
  int Port = 0;
  std::string ConfigDir;
  std::string SyslogFacility;
  bool UsePAM = false;
  std::string PidFile;
  std::string SFTPGroupName;
};

// A template: literal text with "{{.Name}}" fields naming SshdConfigParams
// members.
class SshdTemplate {
 public:
  // Fails on an unclosed "{{" or an unknown field.
  static base::Result<SshdTemplate> Parse(const std::string& text);
  std::string Execute(const SshdConfigParams& params) const;

 private:
  struct Piece {
    bool field = false;
    std::string text;  // the literal, or the field's name
  };
  std::vector<Piece> pieces_;
};

// The "sshd_config" template, parsed at start-up.
const SshdTemplate& SshdConfigTemplate();

}  // namespace vmcontrol::handlers
