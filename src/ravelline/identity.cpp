#include "ravelline/identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "ravelline/tls.h"
#include "ravelline/util/net.h"

namespace ravelline {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The OpenSSL queue's last reason, or the fallback.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : std::string(fallback);
}

base::Error wrap(std::string_view context, std::string cause) { return base::Error::wrap(context, base::Error(std::move(cause))); }

// Certificate chain, private key and parsed first certificate; fixed at
// creation and shared by clones.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
  X509* leaf() const { return chain.front().get(); }
};

base::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Status add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return base::fail(openssl_reason("bad extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::fail(openssl_reason("cannot add extension"));
  return {};
}

base::Status add_name(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return {};
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1)
    return base::fail(openssl_reason("bad name"));
  return {};
}

base::Result<X509Ptr> make_certificate(const CertificateOpts& o, EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1)
    return base::fail(openssl_reason("cannot make certificate"));
  X509_NAME* name = X509_get_subject_name(cert.get());
  TRY(add_name(name, "C", o.Country));
  TRY(add_name(name, "O", o.Organization));
  TRY(add_name(name, "OU", o.OrganizationalUnit));
  TRY(add_name(name, "L", o.Locality));
  TRY(add_name(name, "ST", o.Province));
  TRY(add_name(name, "CN", o.CommonName));
  if (X509_set_issuer_name(cert.get(), name) != 1) return base::fail(openssl_reason("cannot set issuer"));
  // Back-dated two days, so a peer whose clock lags accepts it at once.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -48L * 3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(o.Duration.count())))
    return base::fail(openssl_reason("cannot set validity"));
  if (X509_set_pubkey(cert.get(), key) != 1) return base::fail(openssl_reason("cannot set key"));
  TRY(add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign"));
  TRY(add_ext(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"));
  TRY(add_ext(cert.get(), NID_basic_constraints, "critical,CA:TRUE"));
  TRY(add_ext(cert.get(), NID_subject_key_identifier, "hash"));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 || X509_sign_ctx(cert.get(), md.get()) <= 0)
    return base::fail(openssl_reason("cannot sign certificate"));
  return cert;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

class BuiltinIdentity final : public Identity {
 public:
  BuiltinIdentity(std::shared_ptr<const KeyPair> keypair, std::shared_ptr<const std::string> pem)
      : keypair_(std::move(keypair)), certPEM_(std::move(pem)) {}

  const std::string& Certificate() const override { return *certPEM_; }

  std::unique_ptr<Identity> Clone() override {
    std::lock_guard lock(mu_);
    auto copy = std::make_unique<BuiltinIdentity>(keypair_, certPEM_);
    copy->trusted_ = trusted_;
    copy->logger_ = logger_;
    return copy;
  }

  base::Status TrustCertificate(std::string_view pem) override {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      return base::fail("failed to decode PEM block");
    }
    const unsigned char* p = data;
    X509* parsed = d2i_X509(nullptr, &p, len);
    bool whole = parsed && p == data + len;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!whole) {
      X509_free(parsed);
      return base::fail("x509: malformed certificate: " + openssl_reason("trailing data"));
    }
    std::lock_guard lock(mu_);
    trusted_.push_back(std::shared_ptr<X509>(parsed, X509_free));
    return {};
  }

  void SetClientLogLevel(LogLevel level) override {
    std::lock_guard lock(mu_);
    logger_.level = level;
  }
  void SetClientLogger(LogDestination dest) override {
    std::lock_guard lock(mu_);
    logger_.dest = std::move(dest);
  }

  base::Result<std::unique_ptr<Client>> Dial(const std::string& address, const ClientConfig& config) override {
    TRY_ASSIGN(SSL_CTX * ctx, make_context(false));
    TRY_ASSIGN(auto conn, tls_dial(ctx, address, config));
    Logger logger;
    {
      std::lock_guard lock(mu_);
      logger = logger_;
    }
    return newClient(std::move(conn), logger.level, logger.dest, config);
  }

  base::Result<std::unique_ptr<Conn>> Server(int fd) override {
    auto ctx = make_context(true);
    if (!ctx) return base::fail(base::Error::wrap("TLS handshake failed", std::move(ctx.error())));
    return tls_accept(*ctx, fd);
  }

 private:
  // A context with the key pair and a store of the trusted list (a
  // snapshot); the peer's chain must verify against it, names unchecked.
  base::Result<SSL_CTX*> make_context(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return base::fail(openssl_reason("cannot make TLS context"));
    bool ok = SSL_CTX_use_certificate(ctx, keypair_->leaf()) == 1 && SSL_CTX_use_PrivateKey(ctx, keypair_->key.get()) == 1;
    for (size_t i = 1; ok && i < keypair_->chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx, keypair_->chain[i].get()) == 1;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    {
      std::lock_guard lock(mu_);
      for (auto& cert : trusted_) ok = ok && X509_STORE_add_cert(store, cert.get()) == 1;
    }
    ERR_clear_error();  // the same certificate trusted twice is no failure
    // Every trusted certificate is an anchor, as a pool of roots would be.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(store, server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
    SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
    if (!ok) {
      SSL_CTX_free(ctx);
      return base::fail(openssl_reason("cannot use key pair"));
    }
    return ctx;
  }

  const std::shared_ptr<const KeyPair> keypair_;
  const std::shared_ptr<const std::string> certPEM_;
  std::mutex mu_;
  std::vector<std::shared_ptr<X509>> trusted_;  // guarded by mu_
  Logger logger_;                               // guarded by mu_
};

class BuiltinCryptoProvider final : public Provider {
 public:
  base::Result<std::unique_ptr<Identity>> GenRSAIdentity(CertificateOpts* given) override {
    CertificateOpts own;
    CertificateOpts& o = given ? *given : own;
    TRY(set_defaults(o));
    PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(o.KeySize)));
    if (!key || o.KeySize < 512) return base::fail(wrap("failed to generate RSA key", openssl_reason("invalid key size")));
    auto cert = make_certificate(o, key.get());
    if (!cert) return base::fail(base::Error::wrap("failed to generate self-signed certificate", std::move(cert.error())));
    // Read the encoding back, as a peer would see it.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert->get(), &der);
    const unsigned char* p = der;
    X509Ptr parsed(len > 0 ? d2i_X509(nullptr, &p, len) : nullptr);
    OPENSSL_free(der);
    if (!parsed) return base::fail(wrap("failed to parse generated certificate", openssl_reason("malformed certificate")));
    auto keypair = std::make_shared<KeyPair>();
    keypair->key = std::move(key);
    keypair->chain.push_back(std::move(parsed));
    auto pem = std::make_shared<const std::string>(to_pem(keypair->leaf()));
    return std::unique_ptr<Identity>(std::make_unique<BuiltinIdentity>(std::move(keypair), std::move(pem)));
  }

  base::Result<std::unique_ptr<Identity>> LoadIdentity(const std::string& key_file, const std::string& cert_file) override {
    auto key_pem = read_file(key_file);
    if (!key_pem) return base::fail(base::Error::wrap("failed to read private key file", std::move(key_pem.error())));
    auto cert_pem = read_file(cert_file);
    if (!cert_pem) return base::fail(base::Error::wrap("failed to read certificate file", std::move(cert_pem.error())));
    auto keypair = std::make_shared<KeyPair>();
    BioPtr cbio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
    while (X509* c = PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr)) keypair->chain.emplace_back(c);
    ERR_clear_error();
    const char* context = "failed to parse certificate or key";
    if (keypair->chain.empty()) return base::fail(wrap(context, "tls: failed to find any PEM data in certificate input"));
    BioPtr kbio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    keypair->key.reset(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!keypair->key) return base::fail(wrap(context, "tls: failed to find any PEM data in key input"));
    if (X509_check_private_key(keypair->leaf(), keypair->key.get()) != 1) {
      ERR_clear_error();
      return base::fail(wrap(context, "tls: private key does not match public key"));
    }
    auto pem = std::make_shared<const std::string>(std::move(*cert_pem));
    return std::unique_ptr<Identity>(std::make_unique<BuiltinIdentity>(std::move(keypair), std::move(pem)));
  }

 private:
  static base::Status set_defaults(CertificateOpts& o) {
    if (o.Duration.count() == 0) o.Duration = std::chrono::hours(24 * 365);
    if (o.Country.empty()) o.Country = "US";
    if (o.Organization.empty()) o.Organization = "unspecified";
    if (o.CommonName.empty()) {
      TRY_ASSIGN(o.CommonName, util::RandomHex(16));
    }
    if (o.KeySize == 0) o.KeySize = 2048;
    if (o.Exponent == 0) o.Exponent = 65537;
    return {};
  }
};

}  // namespace

Provider& DefaultProvider() {
  static BuiltinCryptoProvider provider;
  return provider;
}

}  // namespace ravelline
