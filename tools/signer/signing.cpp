/*
 * Builds the signer's outputs in memory with OpenSSL and hands them back as strings; only
 * writeFile touches the disk for output. Bundles and deployment files both get their signature
 * from signPKCS1v15, which parses the PEM key afresh on each call, so no key is kept between
 * calls. zipFolder turns a folder into the archive bytes that makeBundle then signs.
 * issueCertificate stands apart: it makes a new key and has the issuer's key, or the new key
 * itself, sign the certificate. Failures travel back as base::fail results, with OpenSSL's own
 * reason added where there is one.
 */
#include "signer/signing.h"

#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "signer/zip_writer.h"

namespace signer {
namespace {

using base::Result;

// The free function is part of the type, so the smart pointers below need no deleter argument when
// they are made.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Takes the oldest queued OpenSSL error, then empties the queue so that a later failure can't
// report a stale reason.
std::string ssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

// The BIO reads text in place without copying it, so the text must outlive the BIO.
BioPtr mem(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed.
std::string bio_text(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

Result<KeyPtr> read_key(std::string_view pem) {
  auto b = mem(pem);
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return base::fail(ssl_error("reading the private key"));
  return k;
}

// Reads the first certificate in the text; any that follow are ignored.
Result<X509Ptr> read_cert(std::string_view pem) {
  auto b = mem(pem);
  X509Ptr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!x) return base::fail(ssl_error("reading the certificate"));
  return x;
}

// The empty header argument leaves just the BEGIN line, the base64 text and the END line.
std::string pem_block(const char* type, std::string_view bytes) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio(b.get(), type, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  return bio_text(b.get());
}

// ASCII ranges are spelled out so that the result doesn't depend on the locale. Empty text is
// refused.
bool word_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so ext is still freed here; -1 appends it after the earlier extensions.
base::Status add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return base::fail(ssl_error("adding extension " + value));
  return {};
}

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Signs the SHA-256 digest of data and returns the raw signature, as long as the key's modulus:
// 256 bytes for a 2048-bit key.
Result<std::string> signPKCS1v15(std::string_view key_pem, std::string_view data) {
  TRY_ASSIGN(KeyPtr key, read_key(key_pem));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return base::fail("the signing key is not an RSA key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return base::fail(ssl_error("starting the signature"));
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(data.data());
  // With a null buffer this call only reports the room needed; the second call signs and sets the
  // real length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return base::fail(ssl_error("signing"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
    return base::fail(ssl_error("signing"));
  sig.resize(len);
  return sig;
}

// Joins name, version numbers and tag with underscores and pads with spaces to 256 bytes: "shop"
// and "1.2.3-rc1" give "shop_1_2_3_rc1", 14 characters, then 242 spaces.
Result<std::string> bundleHeader(std::string_view name, std::string_view version) {
  std::string_view numbers = version;
  std::string_view tag;
  // Splits at the first dash. A second dash lands in the tag and is refused there, as is the empty
  // tag of "1.2.3-".
  if (auto dash = version.find('-'); dash != std::string_view::npos) {
    numbers = version.substr(0, dash);
    tag = version.substr(dash + 1);
    if (!word_chars(tag)) return base::fail("the release tag may hold only letters, digits and underscores");
  }
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "1..3" yields "1", "" and "3" and fails the digits check below
  // instead of passing as two numbers.
  for (size_t start = 0;;) {
    size_t dot = numbers.find('.', start);
    parts.push_back(numbers.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || !digits(parts[0]) || !digits(parts[1]) || !digits(parts[2]))
    return base::fail("the version must read MAJOR.MINOR.PATCH or MAJOR.MINOR.PATCH-TAG");
  if (!word_chars(name)) return base::fail("the application name may hold only letters, digits and underscores");
  std::string word = std::string(name) + "_" + std::string(parts[0]) + "_" + std::string(parts[1]) + "_" +
                     std::string(parts[2]) + (tag.empty() ? "" : "_" + std::string(tag));
  // The limit of 255 leaves at least one space after the word, which marks its end.
  if (word.size() > 255) return base::fail("the application name and version are longer than the header");
  word.resize(256, ' ');
  return word;
}

// Layout: header in bytes 0 to 255, signature in 256 to 511, archive from 512 on. The signature is
// made over the archive bytes.
Result<std::string> makeBundle(std::string_view root_key_pem, std::string_view name, std::string_view version,
                               std::string_view archive) {
  TRY_ASSIGN(std::string header, bundleHeader(name, version));
  TRY_ASSIGN(std::string sig, signPKCS1v15(root_key_pem, archive));
  // A key of another size would shift the archive away from offset 512.
  if (sig.size() != 256) return base::fail("bundles must be signed with a 2048-bit RSA key");
  return header + sig + std::string(archive);
}

Result<std::string> makeDeploymentFile(std::string_view key_pem, std::string_view configuration,
                                       std::string_view chain_pem) {
  // The separator ends the configuration, so its text may not occur inside it. The signature
  // covers the configuration alone, without the separator.
  if (configuration.find("[ENDCONFIGURATION]") != std::string_view::npos)
    return base::fail("the configuration holds the separator [ENDCONFIGURATION]");
  TRY_ASSIGN(std::string sig, signPKCS1v15(key_pem, configuration));
  return std::string(configuration) + "[ENDCONFIGURATION]\n" + pem_block("SIGNATURE", sig) + std::string(chain_pem);
}

Result<std::string> zipFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> files;
  // Errors in opening or advancing land in ec, which ends the loop and is checked after it, so a
  // partial listing is never zipped.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Names are relative to folder with forward slashes, as ZIP entries need. Folders get no entry
    // of their own, so empty ones vanish.
    if (it->is_regular_file()) files.emplace_back(fs::relative(it->path(), folder).generic_string(), it->path());
  }
  if (ec) return base::fail("reading " + folder + ": " + ec.message());
  // Directory order is unspecified; sorting by name gives the archive a stable order.
  std::sort(files.begin(), files.end());
  std::vector<ZipItem> items;
  for (const auto& [name, path] : files) {
    TRY_ASSIGN(std::string data, readFile(path.string()));
    struct stat info{};
    int64_t unix_mtime = ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_mtime) : now_unix();
    ZipItem item;
    item.name = name;
    item.data = std::move(data);
    std::tie(item.dos_date, item.dos_time) = dosDateTime(unix_mtime);
    item.unix_mtime = static_cast<uint32_t>(unix_mtime);
    items.push_back(std::move(item));
  }
  return zipFiles(items);
}

// An empty issuer key asks for a self-signed certificate, and issuer_cert_pem is then ignored.
Result<KeyAndCertificate> issueCertificate(const CertificateRequest& request, std::string_view issuer_cert_pem,
                                           std::string_view issuer_key_pem) {
  KeyPtr key(request.ec_key ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  if (!key) return base::fail(ssl_error("generating a key"));

  bool self_signed = issuer_key_pem.empty();
  X509Ptr issuer;
  KeyPtr issuer_key;
  if (!self_signed) {
    TRY_ASSIGN(issuer, read_cert(issuer_cert_pem));
    TRY_ASSIGN(issuer_key, read_key(issuer_key_pem));
  }

  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes in DER, which would otherwise put a zero
  // byte in front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  int64_t now = now_unix();
  // Zero means the default: from an hour ago, which tolerates a verifier's clock running slightly
  // behind, until 3650 days from now.
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), request.not_before ? request.not_before : now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), request.not_after ? request.not_after : now + 10LL * 365 * 86400);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0);
  // Must match the issuer's subject name, since verifiers link a chain by it.
  X509_set_issuer_name(cert.get(), self_signed ? subject : X509_get_subject_name(issuer.get()));
  // Has to come before the subject key identifier below, whose "hash" is computed from this public
  // key.
  X509_set_pubkey(cert.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, self_signed ? cert.get() : issuer.get(), cert.get(), nullptr, nullptr, 0);
  if (request.basic_constraints)
    TRY(add_ext(cert.get(), &ctx, NID_basic_constraints, request.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  if (request.key_usage)
    TRY(add_ext(cert.get(), &ctx, NID_key_usage,
                request.ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature"));
  TRY(add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash"));
  // "keyid" copies the issuer's subject key identifier, so it is taken from the issuer set in ctx.
  if (!self_signed) TRY(add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid"));
  if (!request.dns_names.empty()) {
    std::string san;
    // Two names "a.test" and "b.test" become "DNS:a.test,DNS:b.test".
    for (const auto& d : request.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    TRY(add_ext(cert.get(), &ctx, NID_subject_alt_name, san));
  }

  const EVP_MD* md = request.sha1 ? EVP_sha1() : EVP_sha256();
  // Comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), self_signed ? key.get() : issuer_key.get(), md) <= 0)
    return base::fail(ssl_error("signing the certificate"));

  BioPtr kb(BIO_new(BIO_s_mem()));
  BioPtr cb(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key's PEM is unencrypted.
  if (PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cb.get(), cert.get()) != 1)
    return base::fail(ssl_error("writing PEM"));
  return KeyAndCertificate{bio_text(kb.get()), bio_text(cb.get())};
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  // For an empty file this sets the fail bit on ss, not on in, so the result is an empty string
  // rather than an error.
  ss << in.rdbuf();
  if (in.bad()) return base::fail("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// Mode 0600 lets only the owner read a private file; 0644 lets everyone read the others.
base::Status writeFile(const std::string& path, std::string_view data, bool private_file) {
  return base::write_file(path, data, {.mode = private_file ? 0600u : 0644u});
}

}  // namespace signer
