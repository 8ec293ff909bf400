#include "vmcontrol/util/nonce.h"

#include <fmt/format.h>

namespace vmcontrol::util {

base::Status IncrementNonce(base::Bytes& nonce) {
  for (size_t i = nonce.size(); i-- > 0;) {
    if (nonce[i] < 0xFF) {
      ++nonce[i];
      return {};
    }
    nonce[i] = 0x00;
  }
  return base::fail(fmt::format("exhausted nonce of {} bytes", nonce.size()));
}

}  // namespace vmcontrol::util
