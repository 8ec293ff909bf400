// Window geometry remembered separately for the launcher page and for
// applications, and placed back on the current screen.
#include "launcher/app/windows.h"

#include "base/log.h"
#include "platform/window/placement.h"
#include "platform/window/window_context.h"

namespace launcher::app {
namespace {

// The minimum launcher height is below the default, so a launcher window the user made somewhat
// shorter, say 520x430, is still restored.
constexpr int kLauncherWidth = 520, kLauncherHeight = 456, kLauncherMinHeight = 420;
constexpr int kAppWidth = 1040, kAppHeight = 912;

}  // namespace

// The context is swapped atomically, and callers work on their own shared copy, so a replaced
// context stays alive until their call ends.
void Windows::SetContext(std::shared_ptr<platform::window::WindowContext> ctx) { context_.store(std::move(ctx)); }

std::shared_ptr<platform::window::WindowContext> Windows::Context() const { return context_.load(); }

std::optional<Windows::Geometry> Windows::currentWindowGeometry() {
  auto ctx = Context();
  // A full-screen or maximised size is not reported, which leaves the last ordinary geometry in
  // the store.
  if (!ctx || ctx->IsFullscreen() || ctx->IsMaximised()) return std::nullopt;
  auto [x, y] = ctx->GetPosition();
  auto [w, h] = ctx->GetSize();
  if (w <= 0 || h <= 0) return std::nullopt;
  return Geometry{x, y, w, h};
}

void Windows::RememberLauncherWindow() {
  if (auto g = currentWindowGeometry()) cache_.SaveLauncherWindow(g->x, g->y, g->w, g->h);
}

void Windows::RememberAppWindow() {
  if (auto g = currentWindowGeometry()) cache_.SaveAppWindow(g->x, g->y, g->w, g->h);
}

std::optional<std::pair<int, int>> Windows::currentScreenSize() {
  auto ctx = Context();
  if (!ctx) return std::nullopt;
  auto screens = ctx->ScreenGetAll();
  if (!screens || screens->empty()) return std::nullopt;
  for (const auto& s : *screens) {
    if (s.is_current) return std::make_pair(s.width, s.height);
  }
  // With no screen marked as current the first one listed is used.
  return std::make_pair(screens->front().width, screens->front().height);
}

// Fits the size to the current screen, then places the window at the given point if the fit allows
// it, at the computed centre if there is one, and otherwise lets the window centre itself.
void Windows::placeWindow(std::string_view name, int x, int y, int w, int h, bool position_given) {
  auto ctx = Context();
  if (!ctx) return;
  auto p = platform::window::FitToScreen(currentScreenSize(), x, y, w, h, position_given);
  // Done before sizing, so that the new size applies to an ordinary window.
  if (ctx->IsMaximised()) ctx->Unmaximise();
  ctx->SetSize(p.width, p.height);
  if (p.at_position) {
    ctx->SetPosition(x, y);
    base::log::printf("Window: {} at {},{} size {}x{}", name, x, y, p.width, p.height);
  } else {
    if (p.centre) ctx->SetPosition(p.centre->first, p.centre->second);
    else ctx->Center();
    base::log::printf("Window: {} centred, size {}x{}", name, p.width, p.height);
  }
}

void Windows::RestoreLauncherWindow() {
  auto ctx = Context();
  if (!ctx || ctx->IsFullscreen()) return;
  auto g = cache_.GetLauncherWindow();
  // A saved size below the minimum is dropped whole, position included: 500x456 is too narrow, so
  // the window opens centred at 520x456.
  if (g && g->w >= kLauncherWidth && g->h >= kLauncherMinHeight) {
    placeWindow("launcher", g->x, g->y, g->w, g->h, true);
  } else {
    placeWindow("launcher", 0, 0, kLauncherWidth, kLauncherHeight, false);
  }
}

void Windows::ApplyAppWindowGeometry() {
  auto ctx = Context();
  if (!ctx || ctx->IsFullscreen()) return;
  auto g = cache_.GetAppWindow();
  // The floor is the launcher's default size, not the application's. A saved 800x600 is restored,
  // while 520x430 fails on height and gives 1040x912.
  if (g && g->w >= kLauncherWidth && g->h >= kLauncherHeight) {
    placeWindow("application", g->x, g->y, g->w, g->h, true);
  } else {
    placeWindow("application", 0, 0, kAppWidth, kAppHeight, false);
  }
}

}  // namespace launcher::app
