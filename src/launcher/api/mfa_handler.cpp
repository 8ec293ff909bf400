// The launcher's side of the multi-factor sign-in: starting the sign-in
// window process and passing its reply to the waiting application.
#include "launcher/api/mfa_handler.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"
#include "launcher/api/gate.h"
#include "launcher/api/mfa_handoff.h"
#include "launcher/routing/reply.h"
#include "platform/window/window_context.h"

extern char** environ;

namespace launcher::api {

using routing::ApiRoutes;
using routing::bareReply;
using routing::httpErr;
using routing::route;

namespace {

bool httpAddress(std::string_view text) {
  auto u = base::http::parse_url(text);
  if (!u) return false;
  return (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

}  // namespace

// Has three outcomes: an error when the launcher's own path can't be read, a window whose exited
// channel closes when the process ends, or, when the spawn fails, a window with a null exited
// after the browser was asked to open the address.
base::Result<MfaWindow> startMFAWindowProcess(std::shared_ptr<platform::window::WindowContext> ctx,
                                              base::TaskGroup& tasks, const std::string& address) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return base::fail(base::Error::wrap("cannot locate the Zorurud executable to open the MFA window",
                                        base::Error(ec.message())));
  }
  int x = 0, y = 0, w = 0, h = 0;
  if (ctx) {
    std::tie(x, y) = ctx->GetPosition();
    std::tie(w, h) = ctx->GetSize();
  }
  // Insets the window by 50 on every side of the launcher's: 1200x800 at (100, 100) gives 1100x700
  // at (150, 150).
  std::vector<std::string> args = {exe.string(),
                                   "-mfa",
                                   "-url=" + address,
                                   "-x=" + std::to_string(x + 50),
                                   "-y=" + std::to_string(y + 50),
                                   "-w=" + std::to_string(w - 100),
                                   "-h=" + std::to_string(h - 100)};
  // argv points into the strings of args, so args must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    base::log::printf("Could not start the MFA window ({}); opening the browser instead", std::strerror(rc));
    if (ctx) {
      (void)ctx->ClipboardSetText(address);
      ctx->BrowserOpenURL(address);
    }
    return MfaWindow{nullptr, [] {}};
  }
  auto exited = std::make_shared<base::Channel<int>>(0);
  // Ends with the window process, which the close action kills.
  tasks.spawn([pid, exited] {
    int status;
    // A signal can interrupt waitpid; without the retry the channel would close while the window
    // is still running.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exited->close();
  });
  // Once the channel is closed the process has been reaped and its pid may belong to another, so
  // no signal is sent.
  return MfaWindow{exited, [pid, exited] {
                     if (!exited->closed()) ::kill(pid, SIGKILL);
                   }};
}


// At most one attempt is current. The older one is marked superseded before it is woken, so its
// loop finds the reason when it looks.
std::shared_ptr<mfaAttempt> mfaHandoff::begin() {
  base::MutexLock lock(mu);
  if (current) {
    current->superseded.close();
    (void)current->wake->try_send(1);
  }
  current = std::make_shared<mfaAttempt>();
  return current;
}

// Clears current after handing the reply over, so a second reply returns false until the next
// begin. The reply is queued before the wake for the same reason as in begin.
bool mfaHandoff::deliver(std::string reply) {
  base::MutexLock lock(mu);
  if (!current) return false;
  (void)current->reply.try_send(std::move(reply));
  (void)current->wake->try_send(1);
  current = nullptr;
  return true;
}

// The comparison keeps an attempt that ends late from clearing the newer one that replaced it.
void mfaHandoff::end(const std::shared_ptr<mfaAttempt>& attempt) {
  base::MutexLock lock(mu);
  if (current == attempt) current = nullptr;
}

MfaHandler::MfaHandler(OpenWindow openWindow, std::chrono::milliseconds windowGrace)
    : openWindow_(std::move(openWindow)), windowGrace_(windowGrace), replies_(std::make_shared<mfaHandoff>()) {}

void MfaHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(route({"GET"}, "/zorurud/mfa", this, &MfaHandler::MFASetup));
  routes.push_back(route({"POST"}, "/zorurud/mfa", this, &MfaHandler::MFAComplete, true));
}

// Holds the application's request open until a reply, a newer sign-in, the request's end or the
// window's closing settles it.
void MfaHandler::MFASetup(W& w, R& r) {
  std::string address = r.query_value("url");
  if (!httpAddress(address)) {
    httpErr(w, "invalid MFA URL: only http and https addresses can be opened", 400);
    return;
  }
  auto parsed = base::http::parse_url(address);
  base::log::printf("MFA sign-in requested for {}", parsed ? parsed->host : "an unreadable address");

  // Registered before the window opens, so even a very quick reply finds an attempt waiting.
  auto attempt = replies_->begin();
  struct EndGuard {
    mfaHandoff& h;
    std::shared_ptr<mfaAttempt> a;
    std::function<void()> close;
    base::Context watching = base::Context::with_cancel(base::Context::background());
    std::thread watcher;  // passes the window's exit on to the wait below; joined here first
    // Runs on every return below, including a failed openWindow. The cancel must precede the join:
    // the watcher would otherwise wait for a window that is only closed afterwards.
    ~EndGuard() {
      watching.cancel();
      if (watcher.joinable()) watcher.join();
      if (close) close();
      h.end(a);
    }
  } guard{*replies_, attempt, nullptr};

  auto window = openWindow_(address);
  if (!window) {
    httpErr(w, window.error().text(), 500);
    return;
  }
  guard.close = window->close;

  // One wait over reply, supersession, the request going away, the window's
  // exit and the grace timer: each nudges the attempt's wake channel.
  auto wake = attempt->wake;
  // The numbers sent on wake are never read; the loop checks every condition again after each
  // wake.
  uint64_t hook = r.context.on_done([wake] { (void)wake->try_send(2); });
  if (window->exited) {
    guard.watcher = std::thread([exited = window->exited, wake, watching = guard.watching] {
      if (!exited->recv(watching) && !watching.done()) (void)wake->try_send(3);
    });
  }
  std::optional<std::chrono::steady_clock::time_point> grace_end;
  for (;;) {
    // Checked first, so a reply that arrives together with the window's exit still wins.
    if (auto reply = attempt->reply.try_recv()) {
      r.context.remove_callback(hook);
      base::log::printf("MFA sign-in complete; passing the {}-byte reply to the application", reply->size());
      w.headers().set("Content-Type", "application/json");
      w.write_header(200);
      (void)w.write(*reply);
      return;
    }
    if (attempt->superseded.closed()) {
      r.context.remove_callback(hook);
      base::log::printf("MFA sign-in replaced by a newer one");
      httpErr(w, "a newer multi-factor sign-in replaced this one", 409);
      return;
    }
    if (r.context.done()) {
      base::log::printf("MFA sign-in abandoned: the request went away");
      return;
    }
    // Set once, so later wakes don't extend it. With a grace of 2 s and an exit noticed at 10 s, a
    // reply is still accepted until about 12 s, then the answer is 410.
    if (!grace_end && window->exited && window->exited->closed()) {
      grace_end = std::chrono::steady_clock::now() + windowGrace_;
    }
    if (grace_end && std::chrono::steady_clock::now() >= *grace_end) {
      r.context.remove_callback(hook);
      base::log::printf("MFA sign-in window closed without a reply");
      httpErr(w, "the multi-factor sign-in window was closed before the sign-in finished", 410);
      return;
    }
    // Without a deadline the wait is unbounded. In the browser case exited is null, so only a
    // reply, a newer sign-in or the request's end stops it.
    if (grace_end) {
      (void)wake->recv_for(*grace_end - std::chrono::steady_clock::now());
    } else {
      (void)wake->recv();
    }
  }
}

// Runs on a different request from the waiting MFASetup; the two meet only in replies_. A false
// from deliver means nobody is waiting, and the reply is dropped with 409.
void MfaHandler::MFAComplete(W& w, R& r) {
  if (!sameOriginBrowserRequest(r)) {
    httpErr(w, "multi-factor replies are accepted only from the sign-in page", 403);
    return;
  }
  // A longer body is a read failure like any other.
  auto body = r.read_body(1 << 20);
  if (!body) {
    bareReply(w, 500, body.error().text());
    return;
  }
  base::log::printf("Got an MFA reply of {} bytes", body->size());
  if (!replies_->deliver(std::move(*body))) {
    httpErr(w, "no multi-factor sign-in is waiting for this response", 409);
    return;
  }
  base::log::printf("Sent the MFA reply to the waiting sign-in");
  bareReply(w, 200, "MFA setup complete.");
}

}  // namespace launcher::api
