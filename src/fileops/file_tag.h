// The tag that makes the name of every file copied into the vault unique.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"

namespace fileops {

// n bytes from a secure random source, or its failure.
using RandomSource = std::function<base::Result<base::Bytes>(size_t n)>;

// OpenSSL's generator.
RandomSource SecureRandom();

// "%" followed by the URL-safe, unpadded base64 of 6 random bytes (8
// characters); random defaults to SecureRandom.
base::Result<std::string> GenerateFileTag(const RandomSource& random = {});

}  // namespace fileops
