// Serves the files of a folder the way a launched application's bundle is
// served (zipped, through the per-application file server) on a loopback
// port, until its standard input closes. bench/bundle_serving.sh runs wrk
// against it and against nginx serving the same folder.
//   bundle_server <folder> <port>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "signer/zip_writer.h"
#include "util/zipfs/archive.h"
#include "util/zipfs/file_server.h"
#include "util/zipfs/zipfs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bundle_server <folder> <port>\n");
    return 2;
  }
  std::string folder = argv[1];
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
  auto zip = signer::zipFiles(items);
  if (!zip) {
    std::fprintf(stderr, "zip: %s\n", zip.error().text().c_str());
    return 1;
  }
  auto data = std::make_shared<const std::string>(std::move(*zip));
  auto fs = util::zipfs::OpenZipFSReader("bench", util::zipfs::bytes_reader(data));
  auto listener = base::http::Listener::listen("127.0.0.1", static_cast<uint16_t>(std::stoi(argv[2])));
  if (!fs || !listener) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  base::http::Server server(util::zipfs::FileServer(*fs));
  std::thread serving([&] { (void)server.serve(**listener); });
  std::printf("serving\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.close();
  serving.join();
  return 0;
}
