// Opening the launcher's address in a browser when it runs without its
// window: the browser the settings prefer, then a fixed order of browsers,
// then the system's URL handler. Nothing here fails its caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace launcher {

// What the opener needs of the system; tests replace it.
class BrowserSystem {
 public:
  virtual ~BrowserSystem() = default;
  // The registered Chrome command (the default value of the registry key
  // of its shell's open command on Windows; Linux has no registry).
  struct ChromeLookup {
    std::string open_error;  // set when the key could not be opened
    std::string read_error;  // set when its default value could not be read
    std::string command;
  };
  virtual ChromeLookup chromeCommand() = 0;
  // Starts program with args (each one argument, no shell) without waiting
  // for it; fails when it cannot be started.
  virtual base::Status start(const std::string& program, const std::vector<std::string>& args) = 0;
  // Opens address in the browser named by a preference of "microsoft-edge".
  virtual base::Status openEdge(const std::string& address) = 0;
  // The system's URL handler.
  virtual base::Status systemOpen(const std::string& address) = 0;
};

// The Linux system: no registry; programs are looked up in PATH; the URL
// handler is $BROWSER when set, else xdg-open.
class LinuxBrowserSystem : public BrowserSystem {
 public:
  ChromeLookup chromeCommand() override;
  base::Status start(const std::string& program, const std::vector<std::string>& args) override;
  base::Status openEdge(const std::string& address) override;
  base::Status systemOpen(const std::string& address) override;
};

// The command a stored preferredBrowser value names: "" for no preference,
// nullopt for a bad format.
std::optional<std::string> preferredBrowserCommand(const base::json::Value& preferred);

// Go's default printed form of a decoded JSON value ("<nil>", "[a b]",
// "map[k:v]"), as the bad-format log line shows it.
std::string printedValue(const base::json::Value& v);

// The preferred-browser steps, given the settings read (or their error)
// and the launcher's base address for the fallback lines.
void openPreferredBrowserWith(const base::Result<base::json::Value>& preferred, const std::string& base_url,
                              const std::string& address, BrowserSystem& system);

// The default opener.
void OpenBrowser(const std::string& address, BrowserSystem& system);
void OpenBrowser(const std::string& address);

// Starts program with args in its own session without waiting for it: fails
// when the program cannot be found or executed. The child is never left as
// a zombie. Used for browsers, which may run long after the call.
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace launcher
