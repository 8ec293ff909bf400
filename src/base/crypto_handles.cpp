#include "base/crypto_handles.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/crypto_failure.h"

namespace base::crypto {

void Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void Free::operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
void Free::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
void Free::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void Free::operator()(BIO* p) const { BIO_free(p); }
void Free::operator()(BIO_METHOD* p) const { BIO_meth_free(p); }
void Free::operator()(X509* p) const { X509_free(p); }
void Free::operator()(X509_STORE* p) const { X509_STORE_free(p); }
void Free::operator()(BIGNUM* p) const { BN_free(p); }
void Free::operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
void Free::operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
void Free::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }

std::string take_reason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string out;
  if (code) {
    const char* r = ERR_reason_error_string(code);
    out = r ? r : "";
  }
  ERR_clear_error();
  return out.empty() ? std::string(fallback) : out;
}

void drop_errors() { ERR_clear_error(); }

void release_thread_state() { OPENSSL_thread_stop(); }

// No options would return at once without starting anything.
void start_library() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

}  // namespace base::crypto
