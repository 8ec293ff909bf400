// POST /zorurud/show: the single-instance probe raises the window, a web
// page may not.
#include <gtest/gtest.h>

#include "fakes/window/inprocess_shell.h"
#include "launcher_fixture.h"

namespace launcher {
namespace {

class ShowWindow : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    ctx = std::make_shared<platform::window::InProcessContext>();
    z->windows().SetContext(ctx);
  }
  std::shared_ptr<platform::window::InProcessContext> ctx;
};

TEST_F(ShowWindow, ForeignOriginsAreRefusedAndTheProbeShows) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"the single-instance probe", {{"Content-Type", "application/json"}}, 200},
      {"the launcher's own page", {{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed into the address bar", {{"Sec-Fetch-Site", "none"}}, 200},
      {"a foreign page", {{"Origin", "http://evil.example"}}, 403},
      {"a foreign page, by its fetch metadata", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a foreign page with both", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"another port of this host", {{"Origin", "http://127.0.0.1:8081"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"an opaque origin", {{"Origin", "null"}}, 403},
      {"a same-origin claim from elsewhere", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}}, 403},
  };
  for (const auto& c : cases) {
    size_t before = ctx->calls().size();
    auto r = base::http::make_request("POST", "/zorurud/show");
    r.host = "127.0.0.1:8080";
    r.headers.set("Host", r.host);
    for (const auto& [k, v] : c.headers) r.headers.set(k, v);
    auto resp = serve(r);
    EXPECT_EQ(resp.status, c.status) << c.name;
    auto calls = ctx->calls();
    std::vector<std::string> made(calls.begin() + static_cast<ptrdiff_t>(before), calls.end());
    if (c.status == 200) {
      EXPECT_EQ(resp.body, R"({"shown":true})") << c.name;
      EXPECT_EQ(made, (std::vector<std::string>{"Show", "Unminimise", "BringToFront"})) << c.name;
    } else {
      EXPECT_EQ(resp.body, "Morvane Zorurud: another site may not show the window\n") << c.name;
      EXPECT_TRUE(made.empty()) << c.name;
    }
  }
  // The window's own requests are in-process, whatever their Origin.
  auto own = base::http::make_request("POST", "/zorurud/show");
  own.headers.set("Origin", "zorurud://app");
  EXPECT_EQ(serve_in_process(own).status, 200);
}

}  // namespace
}  // namespace launcher
