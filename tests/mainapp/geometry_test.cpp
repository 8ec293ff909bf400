// Window geometry restored and remembered through the launcher database.
#include <gtest/gtest.h>

#include "fakes/window/inprocess_shell.h"
#include "launcher/mo_launcher.h"
#include "mainapp/main_fixture.h"

namespace mainapp {
namespace {

using platform::window::InProcessContext;
using platform::window::Screen;

// These tests call the launcher's window code directly, without an App. The shell keeps a list of
// the calls made on it, and the tests compare that list with the expected sizes and positions.
class GeometryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TestHome(); }
  void SetUp() override {
    z = testing::FreshLauncher();
    ASSERT_TRUE(z);
    ctx = std::make_shared<InProcessContext>();
    // The screen that counts is the second one, so code that just took the first would place
    // windows for 3840x2160 and fail every case.
    ctx->set_screens(std::vector<Screen>{{false, 3840, 2160}, {true, 1280, 800}});
    ctx->set_state({10, 20, 520, 456});
    // The launcher's window code reaches the shell only through this context.
    z->windows().SetContext(ctx);
  }
  void TearDown() override { z->Cache().close(); }

  std::unique_ptr<launcher::MorvaneZorurud> z;
  std::shared_ptr<InProcessContext> ctx;
};

TEST_F(GeometryTest, RestoresStoredRecordsOrTheDefaults) {
  struct Case {
    const char* name;
    bool app;  // the application's record, else the launcher's
    std::optional<launcher::catalogue::WindowGeometry> stored;
    std::vector<std::string> calls;
  };
  using G = launcher::catalogue::WindowGeometry;
  // All numbers follow from the 1280x800 screen. A launcher record 400 high is dropped for the
  // default 520x456, centred at (1280-520)/2 = 380 and (800-456)/2 = 172. One that ends at 900+600
  // = 1500 keeps its size but is centred at 340,150. An application record of 1600x1000 is cut to
  // 1240x760, which leaves 20 on each side.
  const Case cases[] = {
      {"launcher record fits", false, G{100, 50, 700, 500}, {"SetSize 700x500", "SetPosition 100,50"}},
      {"launcher record too low is ignored", false, G{100, 50, 600, 400}, {"SetSize 520x456", "SetPosition 380,172"}},
      {"launcher record partly off screen", false, G{900, 50, 600, 500}, {"SetSize 600x500", "SetPosition 340,150"}},
      {"application default", true, std::nullopt, {"SetSize 1040x760", "SetPosition 120,20"}},
      {"application record larger than the screen", true, G{100, 0, 1600, 1000},
       {"SetSize 1240x760", "SetPosition 20,20"}},
      {"application record below its minimum", true, G{0, 0, 800, 450}, {"SetSize 1040x760", "SetPosition 120,20"}},
      {"application record fits", true, G{20, 30, 800, 600}, {"SetSize 800x600", "SetPosition 20,30"}},
  };
  for (const auto& c : cases) {
    // Saved records stay in the database for the cases that follow. The application's default
    // therefore has to come before the first case that stores an application record.
    if (c.stored) {
      if (c.app) z->Cache().SaveAppWindow(c.stored->x, c.stored->y, c.stored->w, c.stored->h);
      else z->Cache().SaveLauncherWindow(c.stored->x, c.stored->y, c.stored->w, c.stored->h);
    }
    // The shell's list only grows, so each case compares just the calls added after this point.
    auto before = ctx->calls().size();
    if (c.app) z->windows().ApplyAppWindowGeometry();
    else z->windows().RestoreLauncherWindow();
    auto calls = ctx->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()), c.calls) << c.name;
  }
}

// The window is moved to the centre worked out from the screen size, not
// left to the shell, whose idea of the size lags behind a resize.
TEST_F(GeometryTest, CentresFromTheScreenSizeAndStaysOnIt) {
  struct Case {
    const char* name;
    bool app;
    int screen_w, screen_h;
    std::vector<std::string> calls;
  };
  // No record is stored here, so both windows start from their defaults. On 1366x768 the
  // application's height of 760 is cut to 768-40 = 728 and its left edge is (1366-1040)/2 = 163;
  // on 800x600 both sides are cut, to 760x560.
  const Case cases[] = {
      {"launcher on a large screen", false, 1920, 1080, {"SetSize 520x456", "SetPosition 700,312"}},
      {"application on 1280x800", true, 1280, 800, {"SetSize 1040x760", "SetPosition 120,20"}},
      {"application on 1366x768", true, 1366, 768, {"SetSize 1040x728", "SetPosition 163,20"}},
      {"application on a small screen", true, 800, 600, {"SetSize 760x560", "SetPosition 20,20"}},
  };
  for (const auto& c : cases) {
    ctx->set_screens(std::vector<Screen>{{true, c.screen_w, c.screen_h}});
    ctx->set_state({380, 172, 520, 456});  // where the launcher sat
    auto before = ctx->calls().size();
    if (c.app) z->windows().ApplyAppWindowGeometry();
    else z->windows().RestoreLauncherWindow();
    auto calls = ctx->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + long(before), calls.end()), c.calls) << c.name;
    auto s = ctx->state();
    // Reads the state after the calls, so it also proves that the size and position together keep
    // the whole window on the screen.
    EXPECT_TRUE(s.x >= 0 && s.y >= 0 && s.x + s.width <= c.screen_w && s.y + s.height <= c.screen_h) << c.name;
  }
}

TEST_F(GeometryTest, MaximisedAndFullScreenWindows) {
  ctx->set_state({10, 20, 800, 600, false, true});
  z->windows().RestoreLauncherWindow();
  // This has to be the very first call, ahead of any size or position.
  EXPECT_EQ(ctx->calls().front(), "Unmaximise");

  // Nothing is remembered of a maximised window.
  z->Cache().SaveLauncherWindow(1, 2, 600, 500);
  // Maximised once more, because the restore above asked the shell to undo it.
  ctx->set_state({10, 20, 800, 600, false, true});
  z->windows().RememberLauncherWindow();
  // Still the saved 600 and not the window's current 800.
  EXPECT_EQ(z->Cache().GetLauncherWindow()->w, 600);

  // A full-screen window is left alone: neither call may touch it, not even to set a size.
  ctx->set_state({10, 20, 800, 600, true, false});
  auto before = ctx->calls().size();
  z->windows().RestoreLauncherWindow();
  z->windows().ApplyAppWindowGeometry();
  EXPECT_EQ(ctx->calls().size(), before);

  // An ordinary window again, whose geometry is saved exactly as the shell reports it.
  ctx->set_state({15, 25, 900, 700});
  z->windows().RememberAppWindow();
  auto g = z->Cache().GetAppWindow();
  ASSERT_TRUE(g);
  EXPECT_EQ(std::make_tuple(g->x, g->y, g->w, g->h), std::make_tuple(15, 25, 900, 700));
}

TEST_F(GeometryTest, NothingWithoutAWindowOrScreen) {
  ctx->set_screens(base::fail("no screens"));
  EXPECT_FALSE(z->windows().currentScreenSize());
  // With no screen size there is no centre to work out, so the size is set and the centring is
  // left to the shell.
  z->windows().placeWindow("launcher", 0, 0, 600, 500, true);
  EXPECT_EQ(ctx->calls(), (std::vector<std::string>{"SetSize 600x500", "Center"}));

  // The launcher may run before its window exists or after it has gone, and then has no geometry
  // to give.
  z->windows().SetContext(nullptr);
  EXPECT_FALSE(z->windows().currentWindowGeometry());
  z->windows().RestoreLauncherWindow();  // no crash, nothing to do
}

}  // namespace
}  // namespace mainapp
