// The desktop window over GTK 3 and WebKitGTK 4.1.
//
// Pages load from kStartURL; every request under the scheme goes through
// the asset handler on a task of the shell. The page reaches the bound
// methods through a small script the shell injects into its own pages:
//   window.zorurud.App.<Name>(...args)    -> Promise of the JSON result
//   window.zorurud.call(name, ...args)    -> the same by name
//   window.zorurud.events.on(name, fn) / .off(name[, fn]) / .emit(name, ...args)
//   window.zorurud.window.minimise() / toggleMaximise() / isMaximised() /
//                         reload() / quit()
// A press of the main button on an element inside [data-zorurud-drag]
// (not inside one whose value is "false") moves the window.
#pragma once

#include <memory>

#include "platform/window/shell.h"

namespace platform::window {

std::unique_ptr<Shell> NewGtkShell();

}  // namespace platform::window
