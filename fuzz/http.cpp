// What the HTTP server does with a client's text: the request target split
// into path and query, percent-decoding and path cleaning, absolute URLs
// and host:port, cookies, and a file served under the client's Range,
// If-Range and conditional headers.
//
// Input: lines. The first is the request target (or an absolute URL), the
// rest header fields "Name: value". Line "HEAD" alone asks with HEAD.
#include <string>

#include "base/http.h"
#include "fuzz_input.h"

namespace http = base::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::quiet_logs(), true);
  (void)quiet;
  auto lines = fuzz::split(fuzz::text_of(data, size), "\n", 64);
  std::string_view target = lines[0];

  (void)http::clean_path(target);
  (void)http::unescape(target, false);
  (void)http::unescape(target, true);
  (void)http::parse_query(target).encode();
  if (auto url = http::parse_url(target)) {
    (void)url->str();
    (void)url->host_port();
    (void)http::split_host_port(url->host_port());
  }
  (void)http::split_host_port(target);
  (void)http::path_escape(target);
  (void)http::query_escape(target);

  std::string method = "GET";
  http::Headers headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line == "HEAD") {
      method = "HEAD";
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.add(line.substr(0, colon), std::string(value));
  }

  auto r = http::make_request(method, target);
  for (const auto& [name, value] : headers.items()) r.headers.add(name, value);
  (void)r.query_value("a");
  (void)r.cookie("session");
  (void)r.cookie(r.headers.get("X-Cookie-Name"));

  static const std::string content = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }();
  http::Handler handler = [](http::ResponseWriter& w, http::Request& req) {
    http::serve_content(w, req, "notes.txt", 1700000000, http::content_of(content));
  };
  (void)http::serve_in_process(handler, r);
  return 0;
}
