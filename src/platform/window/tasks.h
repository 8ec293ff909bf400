// Threads the shell starts for handlers, bound methods and menu actions.
#pragma once

#include "base/tasks.h"

namespace platform::window {

using base::TaskGroup;

}  // namespace platform::window
