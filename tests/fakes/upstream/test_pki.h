// Certificates made on the fly for loopback TLS servers: self-signed
// leaves, roots and leaves they sign, with chosen validity dates and names.
// Header-only; needs OpenSSL's libcrypto at link time.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fakes::upstream {

struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  int64_t not_before = 0;  // UNIX seconds
  int64_t not_after = 0;
  bool ca = false;          // basic constraints CA:TRUE with certificate signing
  bool constraints = true;  // write basic constraints at all
};

struct Issued {
  std::string cert_pem;
  std::string key_pem;
  std::string der;
};

namespace detail {

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

inline void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("test PKI: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace detail

// Issues a certificate for spec, signed by issuer (self-signed when null).
inline Issued issue(const CertSpec& spec, const Issued* issuer = nullptr) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("test PKI: key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  static int64_t serial = 1000;
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), ++serial);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(spec.not_after));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key.get());

  std::unique_ptr<X509, decltype(&X509_free)> issuerCert(nullptr, X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> issuerKey(nullptr, EVP_PKEY_free);
  if (issuer) {
    BIO* cb = BIO_new_mem_buf(issuer->cert_pem.data(), static_cast<int>(issuer->cert_pem.size()));
    issuerCert.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issuer->key_pem.data(), static_cast<int>(issuer->key_pem.size()));
    issuerKey.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
    BIO_free(kb);
    if (!issuerCert || !issuerKey) throw std::runtime_error("test PKI: bad issuer");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509* signerCert = issuer ? issuerCert.get() : cert.get();
  if (spec.constraints)
    detail::addExtension(cert.get(), signerCert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.ca)
    detail::addExtension(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  std::string alt;
  for (const auto& d : spec.dns_names) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ip_addresses) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!alt.empty()) detail::addExtension(cert.get(), signerCert, NID_subject_alt_name, alt);
  if (X509_sign(cert.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("test PKI: signing failed");

  Issued out;
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, cert.get());
  out.cert_pem = detail::bioText(pem);
  BIO_free(pem);
  BIO* kpem = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kpem, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = detail::bioText(kpem);
  BIO_free(kpem);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace fakes::upstream
