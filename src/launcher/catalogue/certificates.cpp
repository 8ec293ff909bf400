/*
 * Parses certificates and PEM text and checks two kinds of signature: one over plain data, made
 * with an RSA key, and one that an issuer put on another certificate. A Certificate holds only DER
 * bytes, so each check passes them through to_x509 again to get at the key. No state is kept
 * between calls. Both data checks end in the streaming overload, which feeds the verifier piece by
 * piece.
 */
#include "launcher/catalogue/certificates.h"

#include <algorithm>
#include <cstring>

#include "base/crypto_key.h"
#include "base/crypto_x509.h"

namespace launcher::catalogue {
namespace {

namespace bc = base::crypto;
using base::Result;
using base::Status;

// The parser marks bytes after the certificate with a code of their own; they get a fixed text,
// while other failures carry the parser's text.
Result<bc::Certificate> to_x509(std::string_view der) {
  auto x = bc::Certificate::from_der(der);
  if (!x) {
    if (x.error().has_code("trailing-data")) return base::fail("x509: trailing data");
    return base::fail("x509: malformed certificate: " + x.error().text());
  }
  return x;
}

}  // namespace

Result<Certificate> parseCertificate(std::string_view der) {
  // The parsed form is dropped: parsing only proves that the bytes are a certificate before they
  // are wrapped.
  TRY(to_x509(der));
  return Certificate{std::string(der)};
}

Result<Certificate> masterCertificate() {
  auto blocks = decodePEMBlocks(builtInRootPEM());
  if (blocks.empty()) return base::fail("error malformed Quillon Labs public key (bad PEM)");
  // Only the first block counts; its type is not looked at and later blocks are ignored.
  return parseCertificate(blocks.front().bytes);
}

Status checkRootCertificatePEM(std::string_view pem) {
  auto blocks = decodePEMBlocks(pem);
  if (blocks.empty()) return base::fail("error malformed Quillon Labs public key (bad PEM)");
  if (auto c = parseCertificate(blocks.front().bytes); !c)
    return base::fail("error parsing Quillon Labs certificate: " + c.error().text());
  return {};
}

std::vector<PemBlock> decodePEMBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  for (auto& block : bc::decode_pem_blocks(text)) out.push_back({std::move(block.type), std::move(block.bytes)});
  return out;
}

std::string encodePEM(std::string_view type, std::string_view bytes) { return bc::encode_pem(type, bytes); }

// Serves the bytes through a reader so that both overloads share one verification path. For 100000
// bytes the reads give 65536, 34464 and then 0, which ends the loop.
Status verifyPKCS1v15(const Certificate& signer, std::string_view data, std::string_view signature) {
  size_t offset = 0;
  return verifyPKCS1v15(
      signer,
      [&](char* out, size_t n) -> Result<size_t> {
        n = std::min(n, data.size() - offset);
        std::memcpy(out, data.data() + offset, n);
        offset += n;
        return n;
      },
      signature);
}

Status verifyPKCS1v15(const Certificate& signer, const base::ReadFunction& read, std::string_view signature) {
  constexpr std::string_view kFailed = "crypto/rsa: verification error";
  TRY_ASSIGN(bc::Certificate x, to_x509(signer.der));
  auto key = x.public_key();
  // Checked before any data is read, so an unsuitable key fails early with its own message.
  if (!key || key->type() != bc::KeyType::kRsa) return base::fail("x509: signer key is not an RSA key");
  auto verifier = bc::Pkcs1Sha256Verifier::start(*key);
  if (!verifier) return base::fail(std::string(kFailed));
  // One 64 KiB buffer is reused, so memory use does not grow with the size of the data.
  std::string buffer(1 << 16, '\0');
  for (;;) {
    TRY_ASSIGN(size_t n, read(buffer.data(), buffer.size()));
    if (n == 0) break;
    if (!verifier->update(std::string_view(buffer.data(), n))) return base::fail(std::string(kFailed));
  }
  // The signature is compared only here, after the last piece; empty data reaches this point too.
  if (!verifier->finish({reinterpret_cast<const uint8_t*>(signature.data()), signature.size()}))
    return base::fail(std::string(kFailed));
  return {};
}

Status checkSignatureFrom(const Certificate& child, const Certificate& issuer) {
  TRY_ASSIGN(bc::Certificate c, to_x509(child.der));
  TRY_ASSIGN(bc::Certificate p, to_x509(issuer.der));
  if (!p.may_sign_certificates())
    return base::fail("x509: invalid signature: parent certificate cannot sign this kind of certificate");

  auto key = p.public_key();
  // A missing key counts as kNone and is refused below, so key can be dereferenced further down.
  auto type = key ? key->type() : bc::KeyType::kNone;
  if (type != bc::KeyType::kRsa && type != bc::KeyType::kEc && type != bc::KeyType::kEd25519 &&
      type != bc::KeyType::kDsa && type != bc::KeyType::kRsaPss)
    return base::fail("x509: cannot verify signature: algorithm unimplemented");

  // The algorithm is read from the child, since it describes the signature on the child; the key
  // comes from the issuer.
  auto algorithm = c.signature_algorithm();
  if (!algorithm.known) return base::fail("x509: cannot verify signature: algorithm unimplemented");
  if (algorithm.insecure_digest)
    return base::fail("x509: cannot verify signature: insecure algorithm " + algorithm.short_name);
  if (!c.signature_verifies(*key)) return base::fail("x509: certificate signature does not verify with its issuer's key");
  return {};
}

}  // namespace launcher::catalogue
