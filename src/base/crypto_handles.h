// Owning handles for OpenSSL objects: std::unique_ptr with one deleter
// functor. Only the adapter's sources and the few TLS stream files that hand
// these to Asio or libcurl see them.
#pragma once

#include <openssl/bio.h>  // BIO_METHOD
#include <openssl/types.h>

#include <memory>

namespace base::crypto {

struct Free {
  void operator()(EVP_PKEY* p) const;
  void operator()(EVP_PKEY_CTX* p) const;
  void operator()(EVP_MD_CTX* p) const;
  void operator()(EVP_CIPHER_CTX* p) const;
  void operator()(BIO* p) const;
  void operator()(BIO_METHOD* p) const;
  void operator()(X509* p) const;
  void operator()(X509_STORE* p) const;
  void operator()(BIGNUM* p) const;
  void operator()(OSSL_PARAM_BLD* p) const;
  void operator()(OSSL_PARAM* p) const;
  void operator()(SSL_CTX* p) const;
};

template <class T>
using Owned = std::unique_ptr<T, Free>;

using PkeyPtr = Owned<EVP_PKEY>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX>;
using MdCtxPtr = Owned<EVP_MD_CTX>;
using CipherCtxPtr = Owned<EVP_CIPHER_CTX>;
using BioPtr = Owned<BIO>;
using BioMethodPtr = Owned<BIO_METHOD>;
using X509Ptr = Owned<X509>;
using X509StorePtr = Owned<X509_STORE>;
using SslCtxPtr = Owned<SSL_CTX>;

}  // namespace base::crypto
