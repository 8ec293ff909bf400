// The router's redirect to the clean path, read by a browser's URL parser:
// every Location must stay on the launcher's own origin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "launcher_fixture.h"
#include "platform/system/process.h"

namespace launcher {
namespace {

// Base for resolving relative Locations. If the parser took part of a Location for a host name,
// the resolved origin would differ from this one.
constexpr const char* kOrigin = "http://127.0.0.1:8080";

struct Resolved {
  std::string origin, pathname, search, error;
};

// Each Location as node's WHATWG URL parser resolves it against kOrigin.
std::vector<Resolved> resolveWithNode(const std::vector<std::string>& locations) {
  platform::system::ProcessSpec spec;
  spec.program = ZORURUD_TEST_NODE;
  spec.args = {ZORURUD_TEST_RESOLVE_LOCATION, kOrigin};
  spec.capture_output = true;
  std::vector<std::string> lines;
  // Writing each Location as a JSON string escapes line breaks and control characters inside it,
  // so one Location stays one input line.
  for (const auto& l : locations) lines.push_back(base::json::write_string(l));
  spec.stdin_lines = lines;
  auto run = platform::system::RunProcess(spec);
  EXPECT_TRUE(run.success()) << (run.start_error ? run.start_error->text() : run.exit_text())
                             << std::string(run.stderr_data.begin(), run.stderr_data.end());
  std::vector<Resolved> out;
  std::string text(run.stdout_data.begin(), run.stdout_data.end());
  // Splits the output at line feeds. A last line without one runs to the end of the text, and
  // start then passes the size and ends the loop. A line that does not parse adds no entry, which
  // the caller notices when it compares the sizes.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto v = base::json::parse(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(v) << text;
    if (v) out.push_back({v->value("origin", ""), v->value("pathname", ""), v->value("search", ""),
                          v->value("error", "")});
    start = end + 1;
  }
  return out;
}

class CleanRedirect : public LauncherFixture {};

TEST_F(CleanRedirect, LocationStaysOnThisOrigin) {
  if (std::string(ZORURUD_TEST_NODE).empty()) GTEST_SKIP() << "no node to parse URLs with";
  struct Case {
    std::string target;
    bool key;
    // Browsers read a backslash in an http address as a slash, so "/\evil.example" sent bare would
    // name a host. The Location has to keep such characters escaped and still decode to this path.
    // It is a std::string with an explicit length in one case because that path holds a zero byte.
    std::string path;    // the clean path the Location must name, decoded
    std::string search;  // its query, as the parser gives it
  } cases[] = {
      {"/./%5cevil.example", false, "/\\evil.example", ""},
      {"/./%5cevil.example?secret=K", false, "/\\evil.example", "?secret=K"},
      {"/./%09/evil.example", false, "/\t/evil.example", ""},
      {"/./%09/evil.example?secret=K", false, "/\t/evil.example", "?secret=K"},
      {"/./%5c%5cevil.example/", false, "/\\\\evil.example", ""},
      {"/./%5c/evil.example", false, "/\\/evil.example", ""},
      {"/./%0a/evil.example", false, "/\n/evil.example", ""},
      {"/./%0d%0a/evil.example", false, "/\r\n/evil.example", ""},
      {"/./%00/evil.example", false, std::string("/\0/evil.example", 15), ""},
      {"/./%20/evil.example", false, "/ /evil.example", ""},
      {"/./%2f%2fevil.example", false, "/evil.example", ""},
      {"//evil.example/..", true, "/", ""},
      {"/./@evil.example", false, "/@evil.example", ""},
      {"/./%3fnot-a-query", false, "/?not-a-query", ""},
      {"/./%23not-a-fragment", false, "/#not-a-fragment", ""},
      {"/./%255c/evil.example", false, "/%5c/evil.example", ""},
      {"/./%e3%80%82evil.example", false, "/\xe3\x80\x82" "evil.example", ""},
      {"/zorurud//%5cevil.example?secret=K", true, "/zorurud/\\evil.example", "?secret=K"},
      {"/zorurud//apps?x=1", true, "/zorurud/apps", "?x=1"},
  };
  std::vector<std::string> locations;
  for (const auto& c : cases) {
    auto r = get(c.target);
    if (c.key) r.headers.set("Secret", z->Secret());
    auto resp = serve(r);
    EXPECT_EQ(resp.status, 301) << c.target;
    locations.push_back(resp.headers.get("Location"));
  }
  // A query holding bytes no address may hold reaches the router only
  // in-process; they are encoded, not dropped.
  auto raw = get("/./a");
  raw.raw_query = "q=a\tb c#d";
  locations.push_back(serve(raw).headers.get("Location"));

  auto resolved = resolveWithNode(locations);
  // Results are matched to Locations by index, so a lost line would shift the later ones onto the
  // wrong case. The extra Location from the raw query comes last, outside the loop, and is checked
  // through back().
  ASSERT_EQ(resolved.size(), locations.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& got = resolved[i];
    EXPECT_EQ(got.error, "") << c.target << " -> " << locations[i];
    EXPECT_EQ(got.origin, kOrigin) << c.target << " -> " << locations[i];
    // The parser leaves percent escapes in the pathname, so it is decoded once here. For "%255c"
    // one pass gives "%5c", as the case expects; a backslash would mean that the router had
    // decoded twice.
    auto path = base::http::unescape(got.pathname, false);
    ASSERT_TRUE(path) << got.pathname;
    EXPECT_EQ(*path, c.path) << c.target << " -> " << locations[i];
    EXPECT_EQ(got.search, c.search) << c.target << " -> " << locations[i];
  }
  // The tab, the space and "#" come out as %09, %20 and %23. A bare "#" would start a fragment and
  // cut the query short at "q=a%09b%20c".
  EXPECT_EQ(locations.back(), "/a?q=a%09b%20c%23d");
  EXPECT_EQ(resolved.back().origin, kOrigin);
}

}  // namespace
}  // namespace launcher
