// Serves the files of a folder as a launched application's bundle, through
// the whole launcher: the folder is zipped and signed with the build's test
// root, installed with a deployment through the launcher's own routes,
// launched, and then served by the launcher's handler (session gate,
// router, the run's per-application server and its file server) on a
// loopback port until standard input closes. bench/bundle_serving.sh runs
// wrk against it and against nginx serving the same folder.
//   bundle_server <folder> <port> <state folder>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "launcher/routing/middleware.h"
#include "launcher/mo_launcher.h"
#include "signer/signing.h"
#include "signer/test_pki.h"
#include "signer/zip_writer.h"

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "bundle_server: %s\n", what.c_str());
  return 1;
}

std::vector<signer::ZipItem> folder_items(const std::string& folder) {
  std::vector<signer::ZipItem> items;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::ifstream in(folder + "/" + name, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      // Large files are stored, as bundles keep their media.
      bool small = data.str().size() < 1024 * 1024;
      items.push_back({.name = name, .data = data.str(), .deflate = small});
    }
    ::closedir(d);
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bundle_server <folder> <port> <state folder>\n");
    return 2;
  }
  const auto* pki = signer::testing::testPKI();
  if (!pki) return fail("the build's root has no key");
  std::string state = argv[3];
  ::setenv("LOCALAPPDATA", state.c_str(), 1);
  auto zip = signer::zipFiles(folder_items(argv[1]));
  if (!zip) return fail("zip: " + zip.error().text());
  auto bundle = signer::makeBundle(pki->root.key_pem, "app", "1.2.3", *zip);
  // The backend is a closed loopback port: the launch goes on with the
  // deployment's stored configuration.
  auto deployment = signer::makeDeploymentFile(
      pki->root.key_pem,
      R"({"applicationName":"app","deploymentName":"dep","logoAddress":"https://logo.example/a.png",)"
      R"("baseURL":"http://127.0.0.1:9","registrationToken":"tok"})",
      "");
  if (!bundle || !deployment) return fail("signing failed");

  launcher::Options options;
  options.cache_directory = state + "/cache";
  auto made = launcher::MorvaneZorurud::New(true, options);
  if (!made) return fail(made.error().text());
  auto& z = **made;
  auto listener = base::http::Listener::listen("127.0.0.1", static_cast<uint16_t>(std::stoi(argv[2])));
  if (!listener) return fail(listener.error().text());
  z.UsePort(std::stoi(argv[2]));
  base::http::Handler handler = z.getHandler();
  auto call = [&](const char* method, const char* target, std::string body) {
    auto r = base::http::make_request(method, target, std::move(body));
    r.host = "127.0.0.1:" + std::to_string(z.Port());
    r.headers.set("Host", r.host);
    r.headers.set("Secret", z.Secret());
    return base::http::serve_in_process(handler, r);
  };
  for (auto [target, body] : {std::pair{"/zorurud/apps", *bundle}, std::pair{"/zorurud/deployments", *deployment}})
    if (auto got = call("POST", target, body); got.status != 201)
      return fail(std::string(target) + ": " + std::to_string(got.status) + " " + got.body);
  auto launched =
      call("POST", "/zorurud/running", R"({"application":"app","deployment":"dep","version":{"maj":1,"min":2,"pat":3}})");
  if (launched.status != 200) return fail("launch: " + std::to_string(launched.status) + " " + launched.body);

  // As the launcher's own Serve does, without opening a browser.
  base::http::Server server(launcher::routing::localHostOnly(handler));
  std::thread serving([&] { (void)server.serve(**listener); });
  std::fprintf(stderr, "bundle_server: serving\n");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.close();
  serving.join();
  (void)call("DELETE", "/zorurud/running", "");
  z.Cache().close();
  return 0;
}
