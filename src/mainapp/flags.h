// The command line: optional flags, one or two leading dashes, a value
// after "=" or as the next argument. Parsing stops at the first argument
// that is not a flag, or after "--"; what follows is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mainapp {

struct Flags {
  bool mfa = false;
  std::string url;
  int x = 0, y = 0, w = 0, h = 0;
  // The per-user file-system mode: serve files as userID.
  bool rizozaZoza = false;
  std::string userID;
  std::string socketDir;  // empty: the machine's own folder
};

struct FlagParse {
  enum Outcome { kRun, kHelp, kError } outcome = kRun;
  Flags flags;
  std::string error;  // with kError: "flag provided but not defined: -foo", ...
};

// args exclude the program name.
FlagParse parseFlags(const std::vector<std::string>& args);
// "Usage of <program>:" and one entry per flag, sorted by name.
std::string usageText(const std::string& program);

}  // namespace mainapp
