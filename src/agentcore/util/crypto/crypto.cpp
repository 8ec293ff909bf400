/*
 * Puts typed keys and readable errors around the base crypto routines: key creation and parsing,
 * random text, digests, signatures, key agreement and AES-GCM. Public keys read from DER, or taken
 * from a private key, go through KeyFromDER, which admits only RSA and EC. ECDH-labelled records
 * are first rewritten by convertEcdhToEcPub so that the same parser can read them. The AES-GCM
 * calls that return buffers allocate them and leave the checks and the cipher work to the Into
 * forms.
 */
#include "agentcore/util/crypto/crypto.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/crypto_cipher.h"
#include "base/crypto_hash.h"

namespace agentcore::util::crypto {
namespace {

namespace bc = base::crypto;

// ---- A minimal DER reader for the ECDH key record ----

struct Tlv {
  // The two views point into the input that was parsed, so a Tlv must not outlive that buffer.
  uint8_t tag = 0;
  std::string_view value;  // contents
  std::string_view whole;  // tag, length and contents
};

// Takes one record off the front of in, so repeated calls walk through neighbouring records. On
// failure in is not advanced.
base::Result<Tlv> read_tlv(std::string_view& in) {
  if (in.size() < 2) return base::fail("data truncated");
  Tlv t;
  t.tag = static_cast<uint8_t>(in[0]);
  size_t len = static_cast<uint8_t>(in[1]);
  size_t header = 2;
  // With the high bit set, the low seven bits count the length bytes that follow: 82 01 00 means
  // two bytes, a length of 256 and a header of 4.
  if (len & 0x80) {
    size_t n = len & 0x7F;
    // A count of zero is the indefinite form, which DER forbids. The cap of four keeps len within
    // 32 bits.
    if (n == 0 || n > 4) return base::fail("unsupported length");
    if (in.size() < 2 + n) return base::fail("data truncated");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    // DER allows only the shortest form: 81 05 fails because 5 fits in one byte, and 82 00 90
    // fails because its leading length byte is zero.
    if (len < 0x80 || (n > 1 && (len >> ((n - 1) * 8)) == 0)) return base::fail("non-minimal length");
    header += n;
  }
  // The earlier checks ensure that header is no larger than in.size(), so the subtraction cannot
  // wrap. It comes before substr, which would silently shorten a record that runs past the end.
  if (in.size() - header < len) return base::fail("data truncated");
  t.value = in.substr(header, len);
  t.whole = in.substr(0, header + len);
  in.remove_prefix(header + len);
  return t;
}

// Writes a length in the form read_tlv accepts: 69 becomes the single byte 45, and 300 becomes 82
// 01 2C.
std::string der_length(size_t n) {
  std::string out;
  if (n < 0x80) {
    out += static_cast<char>(n);
    return out;
  }
  std::string bytes;
  while (n) {
    // Putting each low byte in front gives big-endian order, and stopping at zero leaves no
    // leading zero byte.
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  out += static_cast<char>(0x80 | bytes.size());
  return out + bytes;
}

std::string der(uint8_t tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  out += der_length(contents.size());
  out += contents;
  return out;
}

// Each constant is a complete record with tag and length, so it can be compared with Tlv::whole
// and copied into new DER as it stands. The views are built from plain literals, so an identifier
// containing a zero byte would be cut off there.
constexpr std::string_view kOidEcPublicKey = "\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01";
constexpr std::string_view kOidEcdh = "\x06\x05\x2B\x81\x04\x01\x0C";  // 1.3.132.1.12
constexpr std::string_view kOidEcdh112 = "\x06\x04\x2B\x81\x04\x70";   // 1.3.132.112

}  // namespace

// ---- Keys ----

bool PublicKey::IsRSA() const { return key_.type() == bc::KeyType::kRsa; }
bool PublicKey::IsEC() const { return key_.type() == bc::KeyType::kEc; }
std::string PublicKey::TypeName() const { return key_.type_name(); }
bool PublicKey::IsP256() const { return key_.is_p256(); }

bool PrivateKey::IsRSA() const { return key_.type() == bc::KeyType::kRsa; }
bool PrivateKey::IsEC() const { return key_.type() == bc::KeyType::kEc; }
std::string PrivateKey::TypeName() const { return key_.type_name(); }

base::Result<PublicKey> PrivateKey::Public() const {
  if (empty()) return base::fail("no private key");
  // The round trip through DER yields a separate key object holding just the public half, and it
  // applies KeyFromDER's algorithm check.
  auto der = bc::public_key_der(key_);
  if (!der) return base::fail("failed to encode public key: " + der.error().text());
  return KeyFromDER(*der);
}

// ---- Random values ----

base::Result<base::Bytes> RandomBytes(size_t n) { return base::random_bytes(n); }

base::Result<std::string> RandomUUID() {
  auto b = RandomBytes(16);
  if (!b) return base::fail(b.error());
  auto& u = *b;
  // Sets the version nibble to 4 (AB becomes 4B); the next line sets the top two bits of byte 8 to
  // the variant 10 (FF becomes BF). The other 122 bits stay random.
  u[6] = (u[6] & 0x0F) | 0x40;
  u[8] = (u[8] & 0x3F) | 0x80;
  std::string hex = base::hex_encode(u);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

base::Result<std::string> stringWithCharset(size_t n, std::string_view charset) {
  // An empty set would divide by zero below. More than 256 characters cannot be indexed by one
  // byte, and limit would be 0, so the loop would never end.
  if (charset.empty() || charset.size() > 256) return base::fail("invalid character set");
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % charset.size());
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // The eight spare bytes make up for a few rejected ones; if they are not enough, the outer
    // loop draws again for what is still missing.
    TRY_ASSIGN(base::Bytes r, RandomBytes(n - out.size() + 8));
    for (uint8_t byte : r) {
      // With 62 characters limit is 248, four full rounds of the set. Keeping 248 to 255 would
      // give the first eight characters a fifth chance.
      if (byte >= limit) continue;
      out += charset[byte % charset.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

base::Result<std::string> RandomAlphanumericString(size_t n) {
  return stringWithCharset(n, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
}

// ---- Key generation and forms ----

base::Result<KeyPair> GenerateKey() {
  auto k = bc::generate_ec_p256();
  if (!k) return base::fail("failed to generate P-256 key: " + k.error().text());
  KeyPair pair;
  pair.Private = PrivateKey(std::move(*k));
  // Private has to be filled first, because Public derives its result from it.
  TRY_ASSIGN(pair.Public, pair.Private.Public());
  return pair;
}

base::Result<PrivateKey> GenerateRSAKey(int bits) {
  auto k = bc::generate_rsa(static_cast<unsigned>(bits));
  if (!k) return base::fail("failed to generate RSA key: " + k.error().text());
  return PrivateKey(std::move(*k));
}

base::Result<base::Bytes> KeyToDER(const PublicKey& key) {
  if (key.empty()) return base::fail("no public key");
  auto der = bc::public_key_der(key.key());
  if (!der) return base::fail("failed to encode public key: " + der.error().text());
  return std::move(*der);
}

base::Result<PublicKey> KeyFromDER(const base::Bytes& derbytes) {
  auto k = bc::public_key_from_der(derbytes);
  if (!k) return base::fail("failed to parse public key: " + k.error().text());
  PublicKey key(std::move(*k));
  // The parser may succeed on other key types; they are refused here so that later code meets only
  // RSA or EC.
  if (!key.IsRSA() && !key.IsEC()) return base::fail("unsupported public key algorithm " + key.TypeName());
  return key;
}

// Expects a SEQUENCE holding a SEQUENCE of two OBJECT IDENTIFIERs and then a BIT STRING. Other
// shapes are an error, even for valid keys: an RSA record fails because its second identifier
// field is a NULL.
base::Result<base::Bytes> convertEcdhToEcPub(const base::Bytes& derbytes) {
  auto invalid = [](const base::Error& e) { return base::fail("invalid DER: " + e.text()); };
  std::string_view in = base::as_text(derbytes);
  auto outer = read_tlv(in);  // bytes after the outer record are ignored
  if (!outer) return invalid(outer.error());
  if (outer->tag != 0x30) return invalid(base::Error("expected a SEQUENCE"));
  std::string_view body = outer->value;
  auto ids = read_tlv(body);
  if (!ids) return invalid(ids.error());
  if (ids->tag != 0x30) return invalid(base::Error("expected a SEQUENCE of identifiers"));
  std::string_view idbody = ids->value;
  // read_tlv shortens idbody, so the order of the calls decides which identifier is which, and
  // whatever is left afterwards counts as trailing data.
  auto encoding = read_tlv(idbody);
  if (!encoding) return invalid(encoding.error());
  auto curve = read_tlv(idbody);
  if (!curve) return invalid(curve.error());
  if (encoding->tag != 0x06 || curve->tag != 0x06) return invalid(base::Error("expected OBJECT IDENTIFIERs"));
  if (!idbody.empty()) return invalid(base::Error("trailing data in identifiers"));
  auto data = read_tlv(body);
  if (!data) return invalid(data.error());
  if (data->tag != 0x03) return invalid(base::Error("expected a BIT STRING"));
  if (!body.empty()) return invalid(base::Error("trailing data in record"));

  // A record with any other algorithm identifier, such as an ordinary EC key, is returned byte for
  // byte.
  if (encoding->whole != kOidEcdh && encoding->whole != kOidEcdh112) return derbytes;
  // Only the algorithm identifier changes; curve and key bits are copied whole. The new identifier
  // is 9 bytes where the old ones are 7 or 6, so both enclosing lengths have to be computed again.
  std::string idents = der(0x30, std::string(kOidEcPublicKey) + std::string(curve->whole));
  std::string rewritten = der(0x30, idents + std::string(data->whole));
  return base::as_bytes(rewritten);
}

base::Result<PublicKey> PublicECDHKeyFromDER(const base::Bytes& derbytes) {
  TRY_ASSIGN(base::Bytes converted, convertEcdhToEcPub(derbytes));
  return KeyFromDER(converted);
}

base::Result<PrivateKey> PrivateKeyFromPEM(std::string_view pem) {
  auto k = bc::private_key_from_pem(pem);
  if (!k) return base::fail("failed to parse private key PEM: " + k.error().text());
  return PrivateKey(std::move(*k));
}

base::Result<PublicKey> PublicKeyFromPEM(std::string_view pem) {
  // A public key block is tried first, then a private key whose public half is returned. If both
  // fail, one general message replaces the two parser errors.
  if (auto k = bc::public_key_from_pem(pem)) return PublicKey(std::move(*k));
  auto priv = PrivateKeyFromPEM(pem);
  if (!priv) return base::fail("failed to parse public key PEM: no public or private key found");
  return priv->Public();
}

base::Result<std::string> PrivateKeyToPEM(const PrivateKey& key) {
  auto pem = bc::private_key_pem(key.key());
  if (!pem) return base::fail("failed to encode private key: " + pem.error().text());
  return std::move(*pem);
}

// ---- Digests and signatures ----

base::Bytes SHA256(std::string_view data) {
  auto d = bc::sha256(data);
  return base::Bytes(d.begin(), d.end());
}

base::Result<base::Bytes> SignPSS(const PrivateKey& key, const base::Bytes& digest) {
  if (!key.IsRSA()) return base::fail("SignPSS: expected an RSA private key, got " + key.TypeName());
  // The digest is passed on as given, so hashing is up to the caller. The last argument must stay
  // equal to the one in VerifyPSS.
  auto sig = bc::sign_pss(key.key(), digest, 32);
  if (!sig) return base::fail("SignPSS: " + sig.error().text());
  return std::move(*sig);
}

base::Status VerifyPSS(const PublicKey& key, const base::Bytes& signature, const base::Bytes& digest) {
  if (!key.IsRSA()) return base::fail("VerifyPSS: expected an RSA public key, got " + key.TypeName());
  if (!bc::verify_pss(key.key(), signature, digest, 32)) return base::fail("verification error");
  return {};
}

// ---- Key agreement and derivation ----

base::Result<base::Bytes> DeriveSharedSecret(const PrivateKey& priv, const PublicKey& pub) {
  if (!priv.IsEC()) return base::fail("Unsupported private key type " + priv.TypeName());
  if (!pub.IsEC()) return base::fail("Unsupported public key type " + pub.TypeName());
  auto secret = bc::ecdh(priv.key(), pub.key());
  if (!secret) return base::fail("failed to derive shared secret: " + secret.error().text());
  // Leading zero bytes are dropped, so the secret can vary in length: 32 bytes starting 00 00 7F
  // come back as 30. Both peers must use this form, or keys derived from it will differ.
  size_t zeros = 0;
  while (zeros < secret->size() && (*secret)[zeros] == 0) ++zeros;
  secret->erase(secret->begin(), secret->begin() + static_cast<std::ptrdiff_t>(zeros));
  return std::move(*secret);
}

base::Bytes PBKDF2SHA256(const base::Bytes& password, const base::Bytes& salt, int iterations, size_t length) {
  return bc::pbkdf2_sha256(password, salt, iterations, length);
}

// ---- AES-GCM ----

base::Status EncryptAESGCMInto(const base::Bytes& key, const base::Bytes& nonce,
                              std::span<const std::string_view> parts, char* out, char* tag) {
  if (!bc::is_aes_key_size(key.size())) return base::fail(fmt::format("invalid AES key size {}", key.size()));
  // Only the length can be checked here. The caller must use a fresh nonce for every message under
  // the same key, since GCM loses its protection when one repeats.
  if (nonce.size() != bc::kGcmNonceSize) return base::fail("incorrect nonce length given to GCM");
  return bc::aes_gcm_seal(key, nonce, parts, out, tag);
}

base::Status DecryptAESGCMInto(const base::Bytes& key, const base::Bytes& nonce, std::string_view cipher_text,
                              std::string_view tag, std::span<const std::span<char>> outs) {
  if (!bc::is_aes_key_size(key.size())) return base::fail(fmt::format("invalid AES key size {}", key.size()));
  if (nonce.size() != bc::kGcmNonceSize) return base::fail("incorrect nonce length given to GCM");
  // The contents of outs may be used only when this returns success, because the tag check is what
  // shows that the data is genuine.
  return bc::aes_gcm_open(key, nonce, cipher_text, tag, outs);
}

base::Result<Sealed> EncryptAESGCM(const base::Bytes& key, const base::Bytes& nonce, std::string_view plaintext) {
  Sealed out;
  // GCM output is as long as its input, and the tag takes 16 bytes. Both buffers need their full
  // size now, because the call below writes through bare pointers.
  out.CipherText.resize(plaintext.size());
  out.Tag.resize(16);
  std::string_view parts[] = {plaintext};
  TRY(EncryptAESGCMInto(key, nonce, parts, reinterpret_cast<char*>(out.CipherText.data()),
                        reinterpret_cast<char*>(out.Tag.data())));
  return out;
}

base::Result<base::Bytes> DecryptAESGCM(const base::Bytes& key, const base::Bytes& nonce,
                                        std::string_view cipher_text, std::string_view tag) {
  base::Bytes out(cipher_text.size());
  std::span<char> parts[] = {{reinterpret_cast<char*>(out.data()), out.size()}};
  // On failure TRY returns the error and out is discarded, so the caller never receives unverified
  // plaintext.
  TRY(DecryptAESGCMInto(key, nonce, cipher_text, tag, parts));
  return out;
}

}  // namespace agentcore::util::crypto
