// The handshake records and steps of the secure channel (server side).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agentcore/connection/session.h"
#include "agentcore/util/crypto/crypto.h"
#include "base/encoding.h"
#include "base/json_record.h"
#include "base/msgpack.h"

namespace vmcontrol::connection::secureconn {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kNonceSize = 12;

// The authentication part each side sends.
struct handshake {
  uint8_t Version = 0;      // "version"
  base::Bytes Key;          // "key": DER SubjectPublicKeyInfo of the ephemeral P-256 key
  base::Bytes Signature;    // "sig": RSA-PSS over SHA-256 of Key
  int64_t SaltLength = 0;   // "saltLen": the server writes 0 and never reads the peer's
  base::Bytes Nonce;        // "nonce": the sender's initial sealing nonce
};
ZR_JSON_FIELDS(handshake, ZR_FIELD(Version, "version"), ZR_FIELD(Key, "key"), ZR_FIELD(Signature, "sig"),
               ZR_FIELD(SaltLength, "saltLen"), ZR_FIELD(Nonce, "nonce"))

struct clientHandshake {
  handshake Authentication;              // "auth"
  std::string User;                      // "user"
  std::shared_ptr<agentcore::connection::UserInfo> ProxyUser;  // "proxyUser": owner only
};
ZR_JSON_FIELDS(clientHandshake, ZR_FIELD(Authentication, "auth"), ZR_FIELD(User, "user"),
               ZR_FIELD(ProxyUser, "proxyUser"))

struct serverHandshake {
  handshake Authentication;  // "auth"
  int64_t Iterations = 0;    // "iterations"
  base::Bytes Salt;          // "salt": 16 random bytes
};
ZR_JSON_FIELDS(serverHandshake, ZR_FIELD(Authentication, "auth"), ZR_FIELD(Iterations, "iterations"),
               ZR_FIELD(Salt, "salt"))

struct sealedMessage {
  base::Bytes CipherText;  // "cipherText"
  base::Bytes Tag;         // "tag"
};
ZR_JSON_FIELDS(sealedMessage, ZR_FIELD(CipherText, "cipherText"), ZR_FIELD(Tag, "tag"))

struct SignedKey {
  base::Bytes DER;
  base::Bytes Signature;
};
// KeyToDER, SHA256, SignPSS.
base::Result<SignedKey> encodeAndSignPubkey(const agentcore::util::crypto::PrivateKey& key,
                                            const agentcore::util::crypto::PublicKey& pub);
// Verifies the peer's signature with the user's key and extracts the peer's
// ephemeral key.
base::Result<agentcore::util::crypto::PublicKey> verifyAndExtractPeerKey(const base::Bytes& user_der,
                                                                         const handshake& auth);

struct KeyBlock {
  base::Bytes Sealing;  // bytes 0..31
  base::Bytes Opening;  // bytes 32..63
};
base::Result<KeyBlock> deriveEncryptionKeys(const agentcore::util::crypto::PrivateKey& own,
                                            const agentcore::util::crypto::PublicKey& peer, const base::Bytes& salt,
                                            int iterations);

}  // namespace vmcontrol::connection::secureconn
