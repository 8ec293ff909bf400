// The agent's small cryptographic functions: random values, P-256 and RSA
// keys with their DER and PEM forms, RSA-PSS, ECDH, PBKDF2, AES-256-GCM.
//
// Plain functions without shared state; safe from any thread. Keys are
// immutable handles that may be shared.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto_key.h"
#include "base/encoding.h"
#include "base/error.h"

namespace agentcore::util::crypto {

// A public key (RSA or EC here). Empty when default-constructed.
class PublicKey {
 public:
  PublicKey() = default;
  bool empty() const { return key_.empty(); }
  bool IsRSA() const;
  bool IsEC() const;
  // True for a valid point on NIST P-256.
  bool IsP256() const;
  // "RSA", "EC", another algorithm's short name, or "none".
  std::string TypeName() const;
  const base::crypto::Key& key() const { return key_; }
  explicit PublicKey(base::crypto::Key key) : key_(std::move(key)) {}

 private:
  base::crypto::Key key_;
};

// A private key (RSA or EC here). Empty when default-constructed.
class PrivateKey {
 public:
  PrivateKey() = default;
  bool empty() const { return key_.empty(); }
  bool IsRSA() const;
  bool IsEC() const;
  std::string TypeName() const;
  // The public half.
  base::Result<PublicKey> Public() const;
  const base::crypto::Key& key() const { return key_; }
  explicit PrivateKey(base::crypto::Key key) : key_(std::move(key)) {}

 private:
  base::crypto::Key key_;
};

struct KeyPair {
  PrivateKey Private;
  PublicKey Public;
};

// n bytes from the system's secure random source.
base::Result<base::Bytes> RandomBytes(size_t n);
// A version-4 UUID: 36 lower-case characters 8-4-4-4-12.
base::Result<std::string> RandomUUID();
// n characters, each drawn uniformly from charset.
base::Result<std::string> stringWithCharset(size_t n, std::string_view charset);
// stringWithCharset over the 26 lower-case and 26 upper-case letters and the 10 digits.
base::Result<std::string> RandomAlphanumericString(size_t n);

// A new key pair on NIST P-256.
base::Result<KeyPair> GenerateKey();
// A new RSA key of the given size.
base::Result<PrivateKey> GenerateRSAKey(int bits);

// DER SubjectPublicKeyInfo.
base::Result<base::Bytes> KeyToDER(const PublicKey& key);
// Parses a DER SubjectPublicKeyInfo (an RSA or an EC key); trailing bytes fail.
base::Result<PublicKey> KeyFromDER(const base::Bytes& der);
// convertEcdhToEcPub, then KeyFromDER.
base::Result<PublicKey> PublicECDHKeyFromDER(const base::Bytes& der);
// Rewrites the algorithm 1.3.132.1.12 (id-ecDH) or 1.3.132.112 of an EC key
// to id-ecPublicKey, keeping curve and point; any other algorithm is
// returned unchanged. "invalid DER: ..." when der is not such a record.
base::Result<base::Bytes> convertEcdhToEcPub(const base::Bytes& der);

// PEM forms ("PRIVATE KEY"/"RSA PRIVATE KEY"/"EC PRIVATE KEY", "PUBLIC KEY").
base::Result<PrivateKey> PrivateKeyFromPEM(std::string_view pem);
// A public key, or the public half of a private key.
base::Result<PublicKey> PublicKeyFromPEM(std::string_view pem);
base::Result<std::string> PrivateKeyToPEM(const PrivateKey& key);

base::Bytes SHA256(std::string_view data);
inline base::Bytes SHA256(const base::Bytes& data) { return SHA256(base::as_text(data)); }

// RSA-PSS over a SHA-256 digest, MGF1-SHA-256, salt length 32.
base::Result<base::Bytes> SignPSS(const PrivateKey& key, const base::Bytes& digest);
// Verifies with the same parameters; the salt length must be 32.
base::Status VerifyPSS(const PublicKey& key, const base::Bytes& signature, const base::Bytes& digest);

// The x-coordinate of the ECDH product as a minimal big-endian byte string
// (leading zero bytes dropped).
base::Result<base::Bytes> DeriveSharedSecret(const PrivateKey& priv, const PublicKey& pub);

base::Bytes PBKDF2SHA256(const base::Bytes& password, const base::Bytes& salt, int iterations, size_t length);

struct Sealed {
  base::Bytes CipherText;  // as long as the plaintext
  base::Bytes Tag;         // 16 bytes
};
// AES-GCM with a 12-byte nonce, a 16-byte tag and no additional data; the
// key must be 16, 24 or 32 bytes (32 for AES-256).
base::Result<Sealed> EncryptAESGCM(const base::Bytes& key, const base::Bytes& nonce, std::string_view plaintext);
base::Result<base::Bytes> DecryptAESGCM(const base::Bytes& key, const base::Bytes& nonce,
                                        std::string_view cipher_text, std::string_view tag);
// The same without copies: seals the parts one after the other into out
// (as long as the parts together) and tag (16 bytes); opens cipher_text into
// outs in order, whose sizes add up to its size. On failure the outputs
// hold nothing of value.
base::Status EncryptAESGCMInto(const base::Bytes& key, const base::Bytes& nonce,
                              std::span<const std::string_view> parts, char* out, char* tag);
base::Status DecryptAESGCMInto(const base::Bytes& key, const base::Bytes& nonce, std::string_view cipher_text,
                              std::string_view tag, std::span<const std::span<char>> outs);

}  // namespace agentcore::util::crypto
