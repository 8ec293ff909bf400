// What a launcher object is built from. Defaults are the program's own;
// tests replace the pieces they control (a folder of their own, a fixed
// clock, a fake sign-in window).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/http_client.h"
#include "launcher/api/mfa_handoff.h"
#include "launcher/app/local_vm.h"
#include "launcher/app/proxy/tunnel_manager.h"
#include "oauth/signin.h"

namespace launcher {

struct Options {
  // The cache folder; empty: defaultCacheDirectory().
  std::string cache_directory;
  // Wall-clock time for install and launch stamps; null: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The client of the backends' /info/deployment and the one of the
  // reachability probes; null: 10 s per request, otherwise the defaults.
  std::shared_ptr<base::http::Client> deployment_info_client;
  std::shared_ptr<base::http::Client> reachability_client;
  // Opens the multi-factor sign-in window; null: the sign-in window process.
  api::OpenMFAWindowFunc open_mfa_window;
  // The grace between the window process's exit and the 410 answer.
  std::chrono::milliseconds mfa_window_grace{2000};
  // Makes each run's tunnel manager; null: NewTunnelManager.
  app::proxy::TunnelManagerFactory tunnel_manager;
  // The storage sign-ins of the process; null: over the built-in provider
  // settings (overridden by the file ZORURUD_PROVIDERS names).
  std::shared_ptr<oauth::SignIn> sign_in;
  // Each run's local VM: socket limits, drives, handshake cost.
  app::LocalVMOptions local_vm;
};

// "Morvane Zorurud" in "com.quillonlabs" in the per-user local
// application-data folder, as the environment gives it now.
std::string defaultCacheDirectory();

}  // namespace launcher
