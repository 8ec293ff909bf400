/*
 * Turns the argument list into a FlagParse, or into an error text ready for the user. parseFlags
 * walks the arguments once and looks each name up in kFlags, but the table only decides which
 * names exist; branches on the name inside parseFlags choose the type and the target field. A new
 * flag therefore needs both a table row and a branch. usageText reads the same table, so the help
 * follows it without further edits.
 */
#include "mainapp/flags.h"

#include <charconv>
#include <climits>

#include "base/text.h"

namespace mainapp {
namespace {

struct FlagDef {
  const char* name;
  const char* kind;  // "" for the boolean flag
  const char* help;
};
// Sorted by name, as the usage text lists them.
constexpr FlagDef kFlags[] = {
    {"h", "int", "Height of the window"},
    {"mfa", "", "Run the MFA app"},
    {"rizozaZoza", "", "Run as the per-user file-system process"},
    {"socketDir", "string", "Folder of the per-user file-system socket"},
    {"url", "string", "URL to run the MFA app on"},
    {"userID", "string", "Account of the per-user file-system process"},
    {"w", "int", "Width of the window"},
    {"x", "int", "X position of the window"},
    {"y", "int", "Y position of the window"},
};

// Accepts just these spellings and leaves *out untouched when none matches.
bool parseBool(const std::string& s, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return *out = true, true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return *out = false, true;
  return false;
}

// Integers as the usual flag parser reads them: optional sign, then
// decimal, 0x hex, 0o or leading-0 octal, or 0b binary.
bool parseInt(std::string s, int* out) {
  // The sign comes off first so that the prefix tests see the digits: "-0x10" becomes "0x10", then
  // "10" in base 16, and ends as -16.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.erase(0, 2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.erase(0, 2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.erase(0, 2);
  } else if (s.size() > 1 && s[0] == '0') {
    // "010" is read as 8 and "08" fails, as 8 is no octal digit. A lone "0" is too short for this
    // branch and stays decimal.
    base = 8, s.erase(0, 1);
  }
  if (s.empty()) return false;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops quietly at the first character it can't use, so the end check is what rejects
  // "12px".
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) v = -v;
  // The range is tested after negation, so -2147483648 passes while 2147483648 fails.
  if (v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse p;
  // Returns a copy of p, so flags read before the error stay set in the result.
  auto fail = [&](std::string error) {
    p.outcome = FlagParse::kError;
    p.error = std::move(error);
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Must come before the syntax check, which would reject the empty name that "--" leaves.
    if (arg == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) def = &f;
    if (!def) {
      // Reached because the table has no "help" row; "-h" does have one and means the height.
      if (name == "help") {
        p.outcome = FlagParse::kHelp;
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: in "-mfa false" the flag is true and "false" ends
    // the parsing. Only "-mfa=false" turns it off.
    if (name == "mfa" || name == "rizozaZoza") {
      bool* target = name == "mfa" ? &p.flags.mfa : &p.flags.rizozaZoza;
      *target = true;
      if (has_value && !parseBool(value, target)) {
        return fail("invalid boolean value " + base::quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-x -5" sets x to -5.
      value = args[++i];
    }
    if (name == "url" || name == "userID" || name == "socketDir") {
      (name == "url" ? p.flags.url : name == "userID" ? p.flags.userID : p.flags.socketDir) = value;
      continue;
    }
    // The last alternative is h, so any table name not handled above would be written there.
    int* target = name == "x" ? &p.flags.x : name == "y" ? &p.flags.y : name == "w" ? &p.flags.w : &p.flags.h;
    if (!parseInt(value, target)) {
      return fail("invalid value " + base::quote(value) + " for flag -" + name + ": parse error");
    }
  }
  return p;
}

std::string usageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += "  -" + std::string(f.name);
    if (*f.kind) out += " " + std::string(f.kind);
    out += "\n    \t" + std::string(f.help) + "\n";
  }
  return out;
}

}  // namespace mainapp
