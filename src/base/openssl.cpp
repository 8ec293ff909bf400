/*
 * Reads PEM text into owned X509 objects, fills an X509_STORE from them, and copies the
 * certificate under verification out as DER.
 */
#include "base/openssl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace base::tls {

void X509Free::operator()(X509* cert) const { X509_free(cert); }

std::vector<X509Ptr> parse_pem_certificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return certs;
  while (true) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // Having no further BEGIN line is the normal end; the BIO_eof test also ends the loop when
      // the last block is damaged and nothing follows it.
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE || BIO_eof(bio.get())) break;
      ERR_clear_error();
      continue;  // a damaged block: skip it and look for the next
    }
    certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  return certs;
}

X509_STORE* new_store(const std::vector<X509Ptr>& certs) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  for (const auto& c : certs) X509_STORE_add_cert(store, c.get());  // takes its own reference
  return store;
}

void capture_leaf_der(X509_STORE_CTX* store, std::string& out) {
  if (!out.empty()) return;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) return;
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the free below; on failure out
  // stays empty, so a later call can still fill it.
  int n = i2d_X509(cert, &der);
  if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
}

}  // namespace base::tls
