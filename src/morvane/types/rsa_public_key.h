// RSAPublicKey: the backend's wire form of an RSA public key, with its
// fingerprint and the import from DER.
#pragma once

#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace morvane::types {

struct RSAPublicKey {
  // Modulus as unsigned big-endian bytes without leading zeros (empty: 0).
  // JSON may carry a sign; NNegative keeps it so the key is written back as read.
  base::Bytes N;
  bool NNegative = false;
  int64_t E = 0;

  // The standard key as DER SubjectPublicKeyInfo; fails for a modulus that
  // is not positive or an exponent outside 1..2^31-1.
  base::Result<base::Bytes> Unwrap() const;
  // SHA-256 of the SSH-style blob: string "mv-rsa", mpint E, mpint N.
  base::Bytes Fingerprint() const;
  std::string FingerprintStr() const;  // standard padded base64, 44 characters
  // The blob Fingerprint hashes.
  base::Bytes FingerprintInput() const;

  friend bool operator==(const RSAPublicKey&, const RSAPublicKey&) = default;
};

base::Result<RSAPublicKey> RSAPublicFromDER(const base::Bytes& der);

base::json::Value json_encode(const RSAPublicKey& k);
// The key changes only when both members parse.
base::Status json_decode(const base::json::Value& v, RSAPublicKey& out);

}  // namespace morvane::types
