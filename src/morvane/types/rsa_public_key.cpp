#include "morvane/types/rsa_public_key.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/json_record.h"

namespace morvane::types {
namespace {

constexpr std::string_view kUnmarshal = "morvane/types: failed to unmarshal RSAPublicKey from JSON: ";

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Hexadecimal with an optional sign, either case, as the big-integer reader takes it.
bool parse_hex(std::string_view text, bool& negative, base::Bytes& magnitude) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::string digits;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "" : digits.substr(first);
  if (digits.size() % 2) digits = "0" + digits;
  auto bytes = base::hex_decode(digits);
  if (!bytes) return false;
  magnitude = std::move(*bytes);
  if (magnitude.empty()) negative = false;
  return true;
}

std::string hex_of(const base::Bytes& magnitude, bool negative) {
  std::string h = base::hex_encode(magnitude);
  size_t first = h.find_first_not_of('0');
  h = first == std::string::npos ? "0" : h.substr(first);
  return (negative && h != "0" ? "-" : "") + h;
}

void put_field(base::Bytes& out, const base::Bytes& field) {
  uint32_t n = static_cast<uint32_t>(field.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

base::Bytes RSAPublicKey::FingerprintInput() const {
  base::Bytes out;
  put_field(out, base::as_bytes("mv-rsa"));
  base::Bytes e;
  for (int s = 56; s >= 0; s -= 8) e.push_back(static_cast<uint8_t>(static_cast<uint64_t>(E) >> s));
  if (E >= 0) {
    while (e.size() > 1 && e[0] == 0 && !(e[1] & 0x80)) e.erase(e.begin());
  }
  put_field(out, e);
  base::Bytes n(N.begin(), N.end());
  while (!n.empty() && n[0] == 0) n.erase(n.begin());
  if (!n.empty() && (n[0] & 0x80)) n.insert(n.begin(), 0);
  put_field(out, n);
  return out;
}

base::Bytes RSAPublicKey::Fingerprint() const {
  base::Bytes in = FingerprintInput();
  base::Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(in.data(), in.size(), digest.data());
  return digest;
}

std::string RSAPublicKey::FingerprintStr() const { return base::base64_encode(Fingerprint()); }

base::Result<base::Bytes> RSAPublicKey::Unwrap() const {
  bool zero = std::all_of(N.begin(), N.end(), [](uint8_t b) { return b == 0; });
  if (zero || NNegative) return base::fail("morvane/types: invalid RSA public key: modulus must be positive");
  if (E < 2 || E > INT32_MAX) return base::fail("morvane/types: invalid RSA public key: bad public exponent");
  BIGNUM* n = BN_bin2bn(N.data(), static_cast<int>(N.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, static_cast<BN_ULONG>(E));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
  base::Result<base::Bytes> out = base::fail("morvane/types: invalid RSA public key: " + openssl_error());
  if (ok) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(pkey, &der);
    if (len > 0) out = base::Bytes(der, der + len);
    OPENSSL_free(der);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return out;
}

base::Result<RSAPublicKey> RSAPublicFromDER(const base::Bytes& der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!pkey || p != der.data() + der.size()) {
    std::string why = pkey ? "trailing data after public key" : openssl_error();
    EVP_PKEY_free(pkey);
    return base::fail(base::Error::wrap("failed to parse public key DER bytes", base::Error(why)));
  }
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return base::fail("non-RSA public key decoded from DER");
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  RSAPublicKey key;
  key.N.resize(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, key.N.data());
  key.E = static_cast<int64_t>(BN_get_word(e));
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(pkey);
  return key;
}

base::json::Value json_encode(const RSAPublicKey& k) {
  base::json::Value v = base::json::Value::object();
  v["modulus"] = hex_of(k.N, k.NNegative);
  base::Bytes e;
  uint64_t mag = k.E < 0 ? static_cast<uint64_t>(-(k.E + 1)) + 1 : static_cast<uint64_t>(k.E);
  for (int s = 56; s >= 0; s -= 8) e.push_back(static_cast<uint8_t>(mag >> s));
  v["publicExponent"] = hex_of(e, k.E < 0);
  return v;
}

namespace {
struct RsaPublicKeyWire {
  std::string Modulus;
  std::string PublicExponent;
};
ZR_JSON_FIELDS(RsaPublicKeyWire, ZR_FIELD(Modulus, "modulus"), ZR_FIELD(PublicExponent, "publicExponent"))
}  // namespace

base::Status json_decode(const base::json::Value& v, RSAPublicKey& out) {
  RsaPublicKeyWire wire;
  TRY(base::json::decode(v, wire));
  bool eneg = false, nneg = false;
  base::Bytes emag, nmag;
  if (!parse_hex(wire.PublicExponent, eneg, emag) || emag.size() > 8)
    return base::fail(fmt::format("{}invalid exponent: {}", kUnmarshal, wire.PublicExponent));
  uint64_t e = 0;
  for (uint8_t b : emag) e = (e << 8) | b;
  if ((!eneg && e > static_cast<uint64_t>(INT32_MAX)) || (eneg && e > static_cast<uint64_t>(INT32_MAX) + 1))
    return base::fail(fmt::format("{}invalid exponent: {}", kUnmarshal, wire.PublicExponent));
  if (!parse_hex(wire.Modulus, nneg, nmag))
    return base::fail(fmt::format("{}invalid modulus: {}", kUnmarshal, wire.Modulus));
  out.N = std::move(nmag);
  out.NNegative = nneg;
  out.E = eneg ? -static_cast<int64_t>(e) : static_cast<int64_t>(e);
  return {};
}

}  // namespace morvane::types
