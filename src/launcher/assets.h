// The file trees compiled into the program.
#pragma once

#include "base/embedded.h"

namespace launcher {

// The launcher page (its production build).
const base::EmbeddedTree& frontendAssets();
// Swagger UI with the description of the local API.
const base::EmbeddedTree& swaggerAssets();

}  // namespace launcher
