// Counter nonces.
#pragma once

#include "base/encoding.h"
#include "base/error.h"

namespace vmcontrol::util {

// Adds one to the bytes read as one unsigned big-endian number, in place.
// When every byte was 0xFF they all become 0x00 and the call fails with
// "exhausted nonce of <n> bytes".
base::Status IncrementNonce(base::Bytes& nonce);

}  // namespace vmcontrol::util
