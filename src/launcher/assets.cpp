/*
 * Gives each embedded tree one launcher-wide name by forwarding to the tree() of its own asset
 * namespace.
 */
#include "launcher/assets.h"

namespace frontend_assets {
const base::EmbeddedTree& tree();
}
namespace swagger_assets {
const base::EmbeddedTree& tree();
}

namespace launcher {

const base::EmbeddedTree& frontendAssets() { return frontend_assets::tree(); }
const base::EmbeddedTree& swaggerAssets() { return swagger_assets::tree(); }

}  // namespace launcher
