// The HTTP side of a zipFS: the adapter that presents it to the static
// file server, and the header wrapper of the per-application server.
//
// Through the adapter a path that is not in the archive answers 404, a
// damaged entry 500; files are served with Range, HEAD and
// If-Modified-Since handling and their DOS time as Last-Modified. Ranges,
// one or several, work for every entry: a streamed one reaches a range's
// start by skipping (straight there when stored, decompressing up to it
// when deflated).
//
// Threading: the handlers may run on many request threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "zipfs/zipfs.h"

namespace zipfs {

// stat -> Stat, open -> Open, list -> ReadDir; a missing path carries the
// file server's not-found code.
std::shared_ptr<const base::http::FileSystem> HTTPFileSystem(std::shared_ptr<const zipFS> fs);

inline base::http::Handler FileServer(std::shared_ptr<const zipFS> fs) {
  return base::http::file_server(HTTPFileSystem(std::move(fs)));
}

// Puts fixed headers on every reply, then calls Handler. Values are added
// (a list of three gives three lines) under the canonical header name, so
// a handler that sets the same header later replaces them.
struct HeaderManager {
  std::map<std::string, std::vector<std::string>> Headers;
  base::http::Handler Handler;

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) const;
};

// "content-security-policy" -> "Content-Security-Policy".
std::string canonicalHeaderKey(std::string_view name);

}  // namespace zipfs
