// Reads and serves every entry of an opened zip file system the way the
// per-application server does: whole, as ranges, and folder listings.
#pragma once

#include <string>

#include "base/http.h"
#include "zipfs/file_server.h"
#include "zipfs/zipfs.h"

namespace fuzz {

inline void serve_path(const base::http::Handler& handler, const std::string& path, const char* range) {
  auto r = base::http::make_request("GET", "/");
  r.path = path;
  r.raw_path = path;
  r.target = path;
  if (range) r.headers.set("Range", range);
  (void)base::http::serve_in_process(handler, r);
}

// entries: the archive's directory, in its order.
inline void serve_every_entry(const std::shared_ptr<zipfs::zipFS>& fs,
                              const std::vector<zipfs::Entry>& entries) {
  auto handler = zipfs::FileServer(fs);
  for (const auto& e : entries) {
    std::string path = "/" + e.name;
    if (auto f = fs->Open(path)) {
      char buf[512];
      (void)(*f)->Read(buf, sizeof buf);
      (void)(*f)->Seek(0, zipfs::Whence::kStart);
      (void)(*f)->Read(buf, sizeof buf);
      (void)(*f)->Close();
    }
    (void)fs->ReadDir(path);
    // A large entry is served only near its start: whole it could be a
    // bomb of any size, which the server would stream as asked. Its second
    // range skips forward, then back.
    bool large = e.uncompressed_size > zipfs::maxInflateSize;
    serve_path(handler, path, large ? "bytes=0-99" : nullptr);
    serve_path(handler, path, large ? "bytes=100-199,0-9" : "bytes=1-3,-2");
  }
  serve_path(handler, "/", nullptr);
  (void)fs->Close();
}

}  // namespace fuzz
