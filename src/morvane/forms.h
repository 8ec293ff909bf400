// The text form of a form's ECDH public key: X and Y in URL-safe base64
// without padding, joined by "|".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "morvane/crypto.h"

namespace morvane {

base::Result<std::string> EncodeFormPubKey(const ECPublicKey& key);
base::Result<ECPublicKey> DecodeFormPubKey(std::string_view text);

}  // namespace morvane
