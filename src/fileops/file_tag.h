// The tag that makes the name of every file copied into the vault unique;
// the agent's file operators make it the same way.
#pragma once

#include "agentcore/files/fileops/vault_entry.h"

namespace fileops {

using agentcore::files::fileops::GenerateFileTag;
using agentcore::files::fileops::RandomSource;
using agentcore::files::fileops::SecureRandom;

}  // namespace fileops
