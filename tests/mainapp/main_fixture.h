// Shared pieces of the start-up and window tests: a temporary per-user
// folder set before the launcher reads it, log capture and a request
// recorder standing in for the launcher's handler chain.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/log.h"
#include "launcher/mo_launcher.h"
#include "support/process_folder.h"

namespace mainapp::testing {

// The per-process folder that stands in for LOCALAPPDATA, HOME and TMPDIR.
inline const std::string& TestHome() {
  static const test_support::ProcessFolder folder("zorurud-main-test-");
  static const std::string dir = [] {
    const auto& d = folder.path();
    std::filesystem::create_directories(d / "tmp");
    std::filesystem::create_directories(d / "Downloads");
    ::setenv("LOCALAPPDATA", d.c_str(), 1);
    ::setenv("USERPROFILE", d.c_str(), 1);
    ::setenv("TMPDIR", (d / "tmp").c_str(), 1);
    return d.string();
  }();
  return dir;
}

// Removes the launcher database so the next launcher object starts empty.
inline void FreshLauncherDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
}

// A windowed launcher object over an empty database.
inline std::unique_ptr<launcher::MorvaneZorurud> FreshLauncher() {
  FreshLauncherDatabase(launcher::CacheDatabasePath());
  auto made = launcher::MorvaneZorurud::New(true);
  EXPECT_TRUE(made) << made.error().text();
  return made ? std::move(*made) : nullptr;
}

class LogCapture {
 public:
  LogCapture() {
    base::log::capture([](std::string_view line, void* self) { static_cast<LogCapture*>(self)->add(line); }, this);
  }
  ~LogCapture() { base::log::capture(nullptr, nullptr); }
  // The captured lines without their time stamps.
  std::vector<std::string> lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool contains(const std::string& message) const {
    for (const auto& l : lines())
      if (l == message) return true;
    return false;
  }

 private:
  void add(std::string_view line) {
    std::string s(line.substr(line.size() >= 20 ? 20 : 0));  // "YYYY/MM/DD HH:MM:SS "
    if (!s.empty() && s.back() == '\n') s.pop_back();
    std::lock_guard l(mu_);
    lines_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Recorded {
  std::string method, target, content_type, body;
};

// Records every request and answers with the given handler (200 by default).
class Recorder {
 public:
  base::http::Handler handler(base::http::Handler answer = nullptr) {
    return [this, answer](base::http::ResponseWriter& w, base::http::Request& r) {
      auto body = r.read_body();
      {
        std::lock_guard l(mu_);
        seen_.push_back({r.method, r.target, r.headers.get("Content-Type"), body ? *body : ""});
      }
      if (answer) answer(w, r);
    };
  }
  std::vector<Recorded> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : seen()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> seen_;
};

}  // namespace mainapp::testing
