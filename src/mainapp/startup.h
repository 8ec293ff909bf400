// Launcher-mode start-up, the single-instance probe, the failure report and
// the signal watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/http_client.h"
#include "platform/window/window_context.h"

namespace mainapp {

// Set by the signal watcher just before it asks the window to quit; the
// before-close hook then closes without asking.
extern std::atomic<bool> quitting;

// Launcher mode: cache folder, log, install integration, the probe, the
// launcher object and its server, then the window on this thread. Returns
// once the window has closed; failures end the process through failStartup.
void runZorurudApp();

// Tunables of the probe, replaced by tests.
struct ProbeOptions {
  std::string host = "127.0.0.1";
  int first_port = 8080, last_port = 8090;
  std::chrono::milliseconds show_patience{5000};
  std::chrono::milliseconds retry_wait{250};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
};

// True when a running copy answered GET /zorurud/info with a version and
// accepted POST /zorurud/show.
bool askRunningInstanceToShow();
bool askRunningInstanceToShow(base::http::Client& client, const ProbeOptions& options);

// The failure box's text: the error, then the hint and "Details: " line
// when given, separated by blank lines.
std::string startupFailureMessage(const std::string& details, const base::Error& err, const std::string& hint);
// Logs, shows the box and ends the process with code 1.
[[noreturn]] void failStartup(const std::string& details, const base::Error& err, const std::string& hint);

// Turns the first interrupt or terminate signal into a forced quit of the
// window (no dialog holds it); a second one ends the process the default
// way. Call once.
void quitOnSignal(std::shared_ptr<platform::window::WindowContext> ctx);
// "interrupt", "terminated", ...
std::string signalName(int sig);

}  // namespace mainapp
