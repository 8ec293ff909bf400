// The window: its context, published once the window exists, and the
// geometry remembered separately for the launcher page and for
// applications, placed back on the current screen. Without a window every
// call does nothing.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "launcher/catalogue/meta_cache.h"

namespace platform::window {
class WindowContext;
}

namespace launcher::app {

class Windows {
 public:
  explicit Windows(const catalogue::metaCache& cache) : cache_(cache) {}

  void SetContext(std::shared_ptr<platform::window::WindowContext> ctx);
  std::shared_ptr<platform::window::WindowContext> Context() const;

  void RestoreLauncherWindow();
  void ApplyAppWindowGeometry();
  void RememberLauncherWindow();
  void RememberAppWindow();

  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  // The window's place, unless it is full screen or maximised.
  std::optional<Geometry> currentWindowGeometry();
  void placeWindow(std::string_view name, int x, int y, int w, int h, bool position_given);
  std::optional<std::pair<int, int>> currentScreenSize();

 private:
  const catalogue::metaCache& cache_;
  std::atomic<std::shared_ptr<platform::window::WindowContext>> context_;
};

}  // namespace launcher::app
