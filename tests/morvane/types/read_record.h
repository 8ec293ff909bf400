// Decoding a record from its JSON text, for the record tests.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace morvane::types::testing {

template <class T>
base::Result<T> read(std::string_view text) {
  T out{};
  TRY(base::json::decode_text(text, out));
  return out;
}

}  // namespace morvane::types::testing
