// Background work the launcher object starts once its database is open.
#pragma once

#include "launcher/meta_cache.h"

namespace launcher {

// Starts the back-fill of bundle build and install times on a copy of the handle.
void startBackgroundTasks(const metaCache& cache);

}  // namespace launcher
