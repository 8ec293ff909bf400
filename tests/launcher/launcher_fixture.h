// A launcher object over a cache folder of its own test, served in-process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/http.h"
#include "launcher/mo_launcher.h"
#include "support/process_folder.h"

namespace launcher {

inline const std::string& TestAppData() {
  static const test_support::ProcessFolder folder("zorurud-launcher-test-");
  static const std::string dir = [] {
    ::setenv("LOCALAPPDATA", folder.path().c_str(), 1);
    return folder.path().string();
  }();
  return dir;
}

class LauncherFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestAppData(); }

  // What the launcher object is built from; a fixture adds its fakes.
  virtual Options launcherOptions() {
    Options o;
    o.cache_directory = cacheDir;
    return o;
  }

  void SetUp() override {
    std::string pattern = (std::filesystem::path(TestAppData()) / "cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    cacheDir = pattern;
    auto made = MorvaneZorurud::New(true, launcherOptions());
    ASSERT_TRUE(made) << made.error().text();
    z = std::move(*made);
    z->UsePort(8080);
    handler = z->getHandler();
    window = z->WailsHandler();
  }
  void TearDown() override {
    if (z) z->Cache().close();
    handler = nullptr;
    window = nullptr;
    z.reset();
    std::error_code ec;
    std::filesystem::remove_all(cacheDir, ec);
  }

  // Empties the catalogue (rows and bundle files) for a test that needs it
  // empty after the fixture's own set-up.
  void clearCatalogue() {
    ASSERT_TRUE(z->Cache().database->exec("DELETE FROM apps"));
    ASSERT_TRUE(z->Cache().database->exec("DELETE FROM deps"));
    for (const auto& e : std::filesystem::directory_iterator(z->Cache().Directory))
      if (e.path().extension() == ".szip") std::filesystem::remove(e.path());
  }

  static base::http::Request get(const std::string& target) {
    auto r = base::http::make_request("GET", target);
    r.host = "127.0.0.1:8080";
    r.headers.set("Host", r.host);
    return r;
  }
  base::http::Response serve(base::http::Request& r) { return base::http::serve_in_process(handler, r); }
  base::http::Response serve(base::http::Request&& r) { return serve(r); }
  base::http::Response serve_in_process(base::http::Request& r) { return base::http::serve_in_process(window, r); }
  base::http::Response with_key(const std::string& method, const std::string& target, std::string body = {}) {
    auto r = base::http::make_request(method, target, std::move(body));
    r.host = "127.0.0.1:8080";
    r.headers.set("Host", r.host);
    r.headers.set("Secret", z->Secret());
    return serve(r);
  }

  std::string cacheDir;
  std::unique_ptr<MorvaneZorurud> z;
  base::http::Handler handler;
  base::http::Handler window;
};

}  // namespace launcher
