#include "vmcontrol/util/crypto/crypto.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace vmcontrol::util::crypto {
namespace {

// The first queued OpenSSL reason, or fallback; clears the queue.
std::string ssl_reason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string out;
  if (code) {
    const char* r = ERR_reason_error_string(code);
    out = r ? r : "";
  }
  ERR_clear_error();
  return out.empty() ? std::string(fallback) : out;
}

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;
using Bio = std::unique_ptr<BIO, CtxDeleter>;

std::string type_name(const EVP_PKEY* k) {
  if (!k) return "none";
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_EC: return "EC";
    default: {
      const char* n = EVP_PKEY_get0_type_name(k);
      return n ? n : "unknown";
    }
  }
}

// ---- A minimal DER reader for the ECDH key record ----

struct Tlv {
  uint8_t tag = 0;
  std::string_view value;  // contents
  std::string_view whole;  // tag, length and contents
};

base::Result<Tlv> read_tlv(std::string_view& in) {
  if (in.size() < 2) return base::fail("data truncated");
  Tlv t;
  t.tag = static_cast<uint8_t>(in[0]);
  size_t len = static_cast<uint8_t>(in[1]);
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4) return base::fail("unsupported length");
    if (in.size() < 2 + n) return base::fail("data truncated");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    if (len < 0x80 || (n > 1 && (len >> ((n - 1) * 8)) == 0)) return base::fail("non-minimal length");
    header += n;
  }
  if (in.size() - header < len) return base::fail("data truncated");
  t.value = in.substr(header, len);
  t.whole = in.substr(0, header + len);
  in.remove_prefix(header + len);
  return t;
}

std::string der_length(size_t n) {
  std::string out;
  if (n < 0x80) {
    out += static_cast<char>(n);
    return out;
  }
  std::string bytes;
  while (n) {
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

constexpr std::string_view kOidEcPublicKey = "\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01";
constexpr std::string_view kOidEcdh = "\x06\x05\x2B\x81\x04\x01\x0C";  // 1.3.132.1.12
constexpr std::string_view kOidEcdh112 = "\x06\x04\x2B\x81\x04\x70";   // 1.3.132.112

}  // namespace

// ---- Keys ----

PublicKey PublicKey::Adopt(evp_pkey_st* key) {
  PublicKey k;
  k.key_ = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  return k;
}
bool PublicKey::IsRSA() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }
bool PublicKey::IsEC() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_EC; }
std::string PublicKey::TypeName() const { return type_name(key_.get()); }

bool PublicKey::IsP256() const {
  if (!IsEC()) return false;
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return false;
  if (std::string_view(group, len) != "prime256v1") return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  bool ok = ctx && EVP_PKEY_public_check(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

PrivateKey PrivateKey::Adopt(evp_pkey_st* key) {
  PrivateKey k;
  k.key_ = std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  return k;
}
bool PrivateKey::IsRSA() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }
bool PrivateKey::IsEC() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_EC; }
std::string PrivateKey::TypeName() const { return type_name(key_.get()); }

base::Result<PublicKey> PrivateKey::Public() const {
  if (!key_) return base::fail("no private key");
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key_.get(), &buf);
  if (n <= 0) return base::fail("failed to encode public key: " + ssl_reason("unknown error"));
  base::Bytes derbytes(buf, buf + n);
  OPENSSL_free(buf);
  return KeyFromDER(derbytes);
}

// ---- Random values ----

base::Result<base::Bytes> RandomBytes(size_t n) { return base::random_bytes(n); }

base::Result<std::string> RandomUUID() {
  auto b = RandomBytes(16);
  if (!b) return base::fail(b.error());
  auto& u = *b;
  u[6] = (u[6] & 0x0F) | 0x40;
  u[8] = (u[8] & 0x3F) | 0x80;
  std::string hex = base::hex_encode(u);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

base::Result<std::string> stringWithCharset(size_t n, std::string_view charset) {
  if (charset.empty() || charset.size() > 256) return base::fail("invalid character set");
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % charset.size());
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    TRY_ASSIGN(base::Bytes r, RandomBytes(n - out.size() + 8));
    for (uint8_t byte : r) {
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
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return base::fail("failed to generate P-256 key: " + ssl_reason("unknown error"));
  KeyPair pair;
  pair.Private = PrivateKey::Adopt(k);
  TRY_ASSIGN(pair.Public, pair.Private.Public());
  return pair;
}

base::Result<PrivateKey> GenerateRSAKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!k) return base::fail("failed to generate RSA key: " + ssl_reason("unknown error"));
  return PrivateKey::Adopt(k);
}

base::Result<base::Bytes> KeyToDER(const PublicKey& key) {
  if (key.empty()) return base::fail("no public key");
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key.raw(), &buf);
  if (n <= 0) return base::fail("failed to encode public key: " + ssl_reason("unknown error"));
  base::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

base::Result<PublicKey> KeyFromDER(const base::Bytes& derbytes) {
  const unsigned char* p = derbytes.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(derbytes.size()));
  if (!k) return base::fail("failed to parse public key: " + ssl_reason("invalid DER"));
  PublicKey key = PublicKey::Adopt(k);
  if (p != derbytes.data() + derbytes.size()) return base::fail("failed to parse public key: trailing data");
  if (!key.IsRSA() && !key.IsEC()) return base::fail("unsupported public key algorithm " + key.TypeName());
  return key;
}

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

  if (encoding->whole != kOidEcdh && encoding->whole != kOidEcdh112) return derbytes;
  std::string idents = der(0x30, std::string(kOidEcPublicKey) + std::string(curve->whole));
  std::string rewritten = der(0x30, idents + std::string(data->whole));
  return base::as_bytes(rewritten);
}

base::Result<PublicKey> PublicECDHKeyFromDER(const base::Bytes& derbytes) {
  TRY_ASSIGN(base::Bytes converted, convertEcdhToEcPub(derbytes));
  return KeyFromDER(converted);
}

base::Result<PrivateKey> PrivateKeyFromPEM(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::fail("out of memory");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return base::fail("failed to parse private key PEM: " + ssl_reason("invalid PEM"));
  return PrivateKey::Adopt(k);
}

base::Result<PublicKey> PublicKeyFromPEM(std::string_view pem) {
  {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (EVP_PKEY* k = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)) return PublicKey::Adopt(k);
    ERR_clear_error();
  }
  auto priv = PrivateKeyFromPEM(pem);
  if (!priv) return base::fail("failed to parse public key PEM: no public or private key found");
  return priv->Public();
}

base::Result<std::string> PrivateKeyToPEM(const PrivateKey& key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.raw(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::fail("failed to encode private key: " + ssl_reason("unknown error"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// ---- Digests and signatures ----

base::Bytes SHA256(std::string_view data) {
  base::Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

base::Result<base::Bytes> SignPSS(const PrivateKey& key, const base::Bytes& digest) {
  if (!key.IsRSA()) return base::fail("SignPSS: expected an RSA private key, got " + key.TypeName());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.raw(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) != 1)
    return base::fail("SignPSS: " + ssl_reason("failed to set up signing"));
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1)
    return base::fail("SignPSS: " + ssl_reason("signing failed"));
  base::Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1)
    return base::fail("SignPSS: " + ssl_reason("signing failed"));
  sig.resize(len);
  return sig;
}

base::Status VerifyPSS(const PublicKey& key, const base::Bytes& signature, const base::Bytes& digest) {
  if (!key.IsRSA()) return base::fail("VerifyPSS: expected an RSA public key, got " + key.TypeName());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.raw(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) != 1)
    return base::fail("VerifyPSS: " + ssl_reason("failed to set up verification"));
  int r = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  ERR_clear_error();
  if (r != 1) return base::fail("verification error");
  return {};
}

// ---- Key agreement and derivation ----

base::Result<base::Bytes> DeriveSharedSecret(const PrivateKey& priv, const PublicKey& pub) {
  if (!priv.IsEC()) return base::fail("Unsupported private key type " + priv.TypeName());
  if (!pub.IsEC()) return base::fail("Unsupported public key type " + pub.TypeName());
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.raw(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.raw()) != 1)
    return base::fail("failed to derive shared secret: " + ssl_reason("incompatible keys"));
  size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return base::fail("failed to derive shared secret: " + ssl_reason("unknown error"));
  base::Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1)
    return base::fail("failed to derive shared secret: " + ssl_reason("unknown error"));
  secret.resize(len);
  size_t zeros = 0;
  while (zeros < secret.size() && secret[zeros] == 0) ++zeros;
  secret.erase(secret.begin(), secret.begin() + static_cast<std::ptrdiff_t>(zeros));
  return secret;
}

base::Bytes PBKDF2SHA256(const base::Bytes& password, const base::Bytes& salt, int iterations, size_t length) {
  base::Bytes out(length);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length), out.data());
  return out;
}

// ---- AES-GCM ----

namespace {
const EVP_CIPHER* gcm_for(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}
}  // namespace

base::Status EncryptAESGCMInto(const base::Bytes& key, const base::Bytes& nonce,
                              std::span<const std::string_view> parts, char* out, char* tag) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher) return base::fail(fmt::format("invalid AES key size {}", key.size()));
  if (nonce.size() != 12) return base::fail("incorrect nonce length given to GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1)
    return base::fail("AES-GCM: " + ssl_reason("failed to set up encryption"));
  auto* o = reinterpret_cast<unsigned char*>(out);
  for (std::string_view part : parts) {
    int len = 0;
    if (!part.empty() && EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(part.data()),
                                           static_cast<int>(part.size())) != 1)
      return base::fail("AES-GCM: " + ssl_reason("encryption failed"));
    o += len;
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), o, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
    return base::fail("AES-GCM: " + ssl_reason("encryption failed"));
  return {};
}

base::Status DecryptAESGCMInto(const base::Bytes& key, const base::Bytes& nonce, std::string_view cipher_text,
                              std::string_view tag, std::span<const std::span<char>> outs) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  if (!cipher) return base::fail(fmt::format("invalid AES key size {}", key.size()));
  if (nonce.size() != 12) return base::fail("incorrect nonce length given to GCM");
  if (tag.size() != 16) return base::fail("message authentication failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1)
    return base::fail("AES-GCM: " + ssl_reason("failed to set up decryption"));
  size_t at = 0;
  unsigned char* last = nullptr;
  for (std::span<char> part : outs) {
    size_t n = std::min(part.size(), cipher_text.size() - at);
    auto* o = reinterpret_cast<unsigned char*>(part.data());
    int len = 0;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(cipher_text.data() + at),
                                   static_cast<int>(n)) != 1)
      return base::fail("message authentication failed");
    at += n;
    last = o + len;
  }
  if (at != cipher_text.size()) return base::fail("message authentication failed");
  std::string tag_copy(tag);
  unsigned char none[16];
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), last ? last : none, &tail) != 1) {
    ERR_clear_error();
    return base::fail("message authentication failed");
  }
  return {};
}

base::Result<Sealed> EncryptAESGCM(const base::Bytes& key, const base::Bytes& nonce, std::string_view plaintext) {
  Sealed out;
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
  TRY(DecryptAESGCMInto(key, nonce, cipher_text, tag, parts));
  return out;
}

}  // namespace vmcontrol::util::crypto
