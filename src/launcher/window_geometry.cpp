// Window geometry remembered separately for the launcher page and for
// applications, and placed back on the current screen.
#include "base/log.h"
#include "launcher/mo_launcher.h"
#include "platform/window/placement.h"
#include "platform/window/window_context.h"

namespace launcher {
namespace {

constexpr int kLauncherWidth = 520, kLauncherHeight = 456, kLauncherMinHeight = 420;
constexpr int kAppWidth = 1040, kAppHeight = 912;

}  // namespace

// Gives nothing without a window, in fullscreen, when maximised or for an empty size, so the
// Remember methods then leave the last saved normal geometry untouched.
std::optional<MorvaneZorurud::Geometry> MorvaneZorurud::currentWindowGeometry() {
  auto ctx = Context();
  if (!ctx || ctx->IsFullscreen() || ctx->IsMaximised()) return std::nullopt;
  auto [x, y] = ctx->GetPosition();
  auto [w, h] = ctx->GetSize();
  if (w <= 0 || h <= 0) return std::nullopt;
  return Geometry{x, y, w, h};
}

void MorvaneZorurud::RememberLauncherWindow() {
  if (auto g = currentWindowGeometry()) Cache.SaveLauncherWindow(g->x, g->y, g->w, g->h);
}

void MorvaneZorurud::RememberAppWindow() {
  if (auto g = currentWindowGeometry()) Cache.SaveAppWindow(g->x, g->y, g->w, g->h);
}

std::optional<std::pair<int, int>> MorvaneZorurud::currentScreenSize() {
  auto ctx = Context();
  if (!ctx) return std::nullopt;
  auto screens = ctx->ScreenGetAll();
  if (!screens || screens->empty()) return std::nullopt;
  for (const auto& s : *screens) {
    if (s.is_current) return std::make_pair(s.width, s.height);
  }
  // No screen is marked current, so the first one listed is used; the list is not empty here.
  return std::make_pair(screens->front().width, screens->front().height);
}

void MorvaneZorurud::placeWindow(std::string_view name, int x, int y, int w, int h, bool position_given) {
  auto ctx = Context();
  if (!ctx) return;
  // The result gives the size to use and, through at_position, whether x and y are kept or the
  // window is centred.
  auto p = platform::window::FitToScreen(currentScreenSize(), x, y, w, h, position_given);
  // Leaves the maximised state first, so that the size and position below apply to the normal
  // window.
  if (ctx->IsMaximised()) ctx->Unmaximise();
  ctx->SetSize(p.width, p.height);
  if (p.at_position) {
    ctx->SetPosition(x, y);
    base::log::printf("Window: {} at {},{} size {}x{}", name, x, y, p.width, p.height);
  } else {
    ctx->Center();
    base::log::printf("Window: {} centred, size {}x{}", name, p.width, p.height);
  }
}

void MorvaneZorurud::RestoreLauncherWindow() {
  auto ctx = Context();
  if (!ctx || ctx->IsFullscreen()) return;
  auto g = Cache.GetLauncherWindow();
  // A height from 420 up is accepted although the default is 456: 520x430 is restored, while
  // 500x600 gives way to 520x456.
  if (g && g->w >= kLauncherWidth && g->h >= kLauncherMinHeight) {
    placeWindow("launcher", g->x, g->y, g->w, g->h, true);
  } else {
    placeWindow("launcher", 0, 0, kLauncherWidth, kLauncherHeight, false);
  }
}

void MorvaneZorurud::ApplyAppWindowGeometry() {
  auto ctx = Context();
  if (!ctx || ctx->IsFullscreen()) return;
  auto g = Cache.GetAppWindow();
  // The lower bound is the launcher's default size, not the application's: 600x500 is restored,
  // while 1000x450 gives way to 1040x912.
  if (g && g->w >= kLauncherWidth && g->h >= kLauncherHeight) {
    placeWindow("application", g->x, g->y, g->w, g->h, true);
  } else {
    placeWindow("application", 0, 0, kAppWidth, kAppHeight, false);
  }
}

}  // namespace launcher
