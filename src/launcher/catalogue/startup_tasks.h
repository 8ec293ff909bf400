// Background work the launcher object starts once its database is open.
#pragma once

#include "base/tasks.h"
#include "launcher/catalogue/meta_cache.h"

namespace launcher::catalogue {

// Starts the back-fill of bundle build and install times on a copy of the
// handle, as a task of tasks.
void startBackgroundTasks(const metaCache& cache, base::TaskGroup& tasks);

}  // namespace launcher::catalogue
