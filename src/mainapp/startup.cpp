#include "mainapp/startup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <clocale>
#include <filesystem>
#include <future>
#include <optional>
#include <iostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "dialog/dialog.h"
#include "launcher/catalogue/certificates.h"
#include "launcher/catalogue/meta_cache.h"
#include "launcher/mo_launcher.h"
#include "mainapp/app.h"
#include "mainapp/install.h"
#include "platform/window/gtk_shell.h"

namespace mainapp {

std::atomic<bool> quitting{false};

namespace {

// Every kept-alive browser connection holds a descriptor: the desktop's
// soft limit of 1,024 runs out long before the server's connection cap.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    base::log::printf("Could not raise the open-file limit from {}: {}", before, std::strerror(errno));
    return;
  }
  base::log::printf("Raised the open-file limit from {} to {}", before, lim.rlim_cur);
}

int g_signal_pipe[2] = {-1, -1};

// Written by the owner of the watcher to end it (no signal has number 0).
constexpr unsigned char kStopWatching = 0;

// Owns the watcher thread: wakes it and joins it when destroyed.
class SignalWatcher {
 public:
  ~SignalWatcher() {
    if (!thread_.joinable()) return;
    unsigned char stop = kStopWatching;
    (void)!::write(g_signal_pipe[1], &stop, 1);
    thread_.join();
  }
  void start(std::function<void()> fn) { thread_ = std::thread(std::move(fn)); }

 private:
  std::thread thread_;
};

void onSignal(int sig) {
  unsigned char s = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &s, 1);
}

}  // namespace

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(sig);
  }
}

void quitOnSignal(std::shared_ptr<platform::window::WindowContext> ctx) {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    base::log::printf("Cannot watch for signals: {}", std::strerror(errno));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The watcher lives as long as the process; its owner wakes and joins it
  // when the process ends.
  static SignalWatcher watcher;
  watcher.start([ctx = std::move(ctx)] {
    unsigned char sig = 0;
    ssize_t n;
    do {
      n = ::read(g_signal_pipe[0], &sig, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && sig == kStopWatching) return;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (n != 1) return;
    base::log::printf("Received {}; quitting", signalName(sig));
    quitting.store(true);
    // Whatever dialog is open, the question of a close in progress too.
    ctx->ForceQuit();
  });
}

bool askRunningInstanceToShow(base::http::Client& client, const ProbeOptions& options) {
  auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  for (int port = options.first_port; port <= options.last_port; ++port) {
    std::string base = "http://" + options.host + ":" + std::to_string(port) + "/zorurud";
    base::http::ClientRequest info;
    info.url = base + "/info";
    auto reply = client.send(info, 4096);
    if (!reply) continue;
    auto meta = base::json::parse_first(reply->body);
    if (!meta) continue;
    const base::json::Value* version = base::json::find_ci(*meta, "version");
    if (!version || !version->is_string() || version->get_ref<const std::string&>().empty()) continue;

    auto deadline = options.now() + options.show_patience;
    for (;;) {
      base::http::ClientRequest show;
      show.method = "POST";
      show.url = base + "/show";
      show.headers.set("Content-Type", "application/json");
      auto shown = client.send(show, 4096);
      if (!shown) break;
      if (shown->status == 200) return true;
      if (shown->status != 503 || options.now() >= deadline) break;
      sleep(options.retry_wait);
    }
  }
  return false;
}

bool askRunningInstanceToShow() {
  base::http::ClientOptions o;
  o.timeout = std::chrono::milliseconds(400);
  // Only loopback is asked; a proxy must never see these requests.
  o.proxy_from_environment = false;
  base::http::Client client(o);
  return askRunningInstanceToShow(client, ProbeOptions{});
}

std::string startupFailureMessage(const std::string& details, const base::Error& err, const std::string& hint) {
  std::string message = err.text();
  if (!hint.empty()) message += "\n\n" + hint;
  if (!details.empty()) message += "\n\nDetails: " + details;
  return message;
}

void failStartup(const std::string& details, const base::Error& err, const std::string& hint) {
  base::log::printf("Startup failed: {}", err.text());
  dialog::showError("Morvane Zorurud could not start", startupFailureMessage(details, err, hint));
  launcher::api::exitProcess(1);
}

namespace {

// What the launcher's thread hands the window's thread: the launcher and
// the listener it serves on, or why it could not start.
struct Serving {
  launcher::MorvaneZorurud* zorurud = nullptr;
  base::http::Listener* listener = nullptr;
  std::optional<base::Error> error;
  std::string hint;
};

// The probe, the root check, the launcher object and its listener; then
// serves until the listener closes. Sets ready once, before serving.
void startAndServe(std::promise<Serving>& ready) {
  auto fail = [&ready](const base::Error& err, std::string hint) {
    Serving failed;
    failed.error = err;
    failed.hint = std::move(hint);
    ready.set_value(std::move(failed));
  };
  if (askRunningInstanceToShow()) {
    base::log::write("Another Morvane Zorurud is already running; asked it to show its window");
    std::cout << "Morvane Zorurud is already running; asked it to show its window\n" << std::flush;
    launcher::api::exitProcess(0);
  }

  // A build with a bad built-in root could verify nothing: refuse to run.
  if (auto root = launcher::catalogue::checkBuiltInRootCertificate(); !root)
    return fail(root.error(), "This copy of Morvane Zorurud was built with a damaged root certificate.");

  auto made = launcher::MorvaneZorurud::New(true);
  if (!made) return fail(made.error(), launcher::catalogue::StartupHint(made.error(), launcher::CacheDatabasePath()));
  // Request tasks use the launcher object until the process ends; it is
  // never destroyed.
  launcher::MorvaneZorurud& z = *made->release();

  auto listener = z.FindPortAndListen();
  if (!listener) {
    return fail(listener.error(),
                fmt::format("Ports {} to {} are all in use on this computer. ", launcher::kFirstPort,
                            launcher::kLastPort) +
                    "Close the program using them, possibly another copy of Morvane Zorurud, and try again.");
  }
  ready.set_value(Serving{&z, listener->get(), std::nullopt, {}});
  auto st = z.Serve(std::move(*listener), true);
  if (!st && !st.error().has_code(base::http::kServerClosedCode)) {
    base::log::printf("The local server stopped: {}", st.error().text());
  }
}

}  // namespace

void runZorurudApp() {
  const std::string& cache = launcher::CacheDirectory();
  if (auto st = base::make_directories(cache, 0755); !st) {
    failStartup("", base::Error::wrapped_as("creating the cache directory " + cache + ": " + st.error().text(), st.error()),
                "Check that this folder can be created and written to.");
  }

  std::string log_path = (std::filesystem::path(cache) / "launcher.log").string();
  std::string log_error;
  // The log's default limits: 10 MiB a file, three old files kept.
  if (!base::log::open_file(log_path, &log_error, base::log::FileLimits{})) {
    std::cout << "Failed to create log file [" << base::quote(log_path) << "]: " << log_error << "\n" << std::flush;
  } else {
    std::cout << "Logging to " << base::quote(log_path) << "\n" << std::flush;
  }
  base::log::write("Starting Morvane Zorurud");
  raiseOpenFileLimit();

  MigrateLegacyInstall();
  CreateDesktopShortcutOnce();

  // The launcher starts and serves on its own thread while this one
  // connects to the display: the first answers need no window, and the
  // window waits only for what it is built from. Both threads use the
  // locale from here on, so it is set before the second one starts.
  std::setlocale(LC_ALL, "");
  std::promise<Serving> ready;
  std::future<Serving> serving_soon = ready.get_future();
  std::thread server([&ready] { startAndServe(ready); });
  auto shell = platform::window::NewGtkShell();
  shell->OpenDisplay();
  Serving serving = serving_soon.get();
  if (serving.error) {
    server.join();
    failStartup(log_path, *serving.error, serving.hint);
  }
  launcher::MorvaneZorurud& z = *serving.zorurud;
  // Once the window has closed, the server and its connections end too.
  struct ServerJoin {
    launcher::MorvaneZorurud& z;
    base::http::Listener* listener;
    std::thread& t;
    ~ServerJoin() {
      listener->close();
      t.join();
      if (auto* s = z.server()) s->close();
    }
  } server_join{z, serving.listener, server};

  base::http::Handler handler = z.WailsHandler();
  auto app = NewWailsApp(handler, &z);
  auto options = appOptions(*app, handler, z.Port());
  bool handed_over = false;
  if (auto st = shell->Run(std::move(options), &handed_over); !st) {
    failStartup(log_path, st.error(), "The application window could not be created.");
  }
  if (handed_over) {
    base::log::write("Handed this launch to the window of the running copy");
    std::cout << "Morvane Zorurud is already running; handed this launch to its window\n" << std::flush;
  }
}

}  // namespace mainapp
