#include "ravelline/identity.h"

#include <fstream>
#include <sstream>

#include "base/crypto_tls.h"
#include "base/mutex.h"
#include "ravelline/tls.h"
#include "ravelline/util/net.h"

namespace ravelline {
namespace {

namespace bc = base::crypto;

base::Error wrap(std::string_view context, std::string cause) { return base::Error::wrap(context, base::Error(std::move(cause))); }

// Certificate chain, private key and parsed first certificate; fixed at
// creation and shared by clones.
struct KeyPair {
  std::vector<bc::Certificate> chain;
  bc::Key key;
};

base::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class BuiltinIdentity final : public Identity {
 public:
  BuiltinIdentity(std::shared_ptr<const KeyPair> keypair, std::shared_ptr<const std::string> pem)
      : keypair_(std::move(keypair)), certPEM_(std::move(pem)) {}

  const std::string& Certificate() const override { return *certPEM_; }

  std::unique_ptr<Identity> Clone() override {
    base::MutexLock lock(mu_);
    auto copy = std::make_unique<BuiltinIdentity>(keypair_, certPEM_);
    base::MutexLock copy_lock(copy->mu_);  // uncontended: nothing shares copy yet
    copy->trusted_ = trusted_;
    copy->logger_ = logger_;
    return copy;
  }

  base::Status TrustCertificate(std::string_view pem) override {
    TRY_ASSIGN(bc::PemBlock block, bc::first_pem_block(pem));
    auto parsed = bc::Certificate::from_der(block.bytes);
    if (!parsed) return base::fail("x509: malformed certificate: " + parsed.error().text());
    base::MutexLock lock(mu_);
    trusted_.push_back(std::move(*parsed));
    return {};
  }

  void SetClientLogLevel(LogLevel level) override {
    base::MutexLock lock(mu_);
    logger_.level = level;
  }
  void SetClientLogger(LogDestination dest) override {
    base::MutexLock lock(mu_);
    logger_.dest = std::move(dest);
  }

  base::Result<std::unique_ptr<Client>> Dial(const std::string& address, const ClientConfig& config) override {
    TRY_ASSIGN(bc::SslCtxPtr ctx, make_context(false));
    TRY_ASSIGN(auto conn, tls_dial(std::move(ctx), address, config));
    Logger logger;
    {
      base::MutexLock lock(mu_);
      logger = logger_;
    }
    return newClient(std::move(conn), logger.level, logger.dest, config);
  }

  base::Result<std::unique_ptr<Conn>> Server(int fd) override {
    auto ctx = make_context(true);
    if (!ctx) return base::fail(base::Error::wrap("TLS handshake failed", std::move(ctx.error())));
    return tls_accept(std::move(*ctx), fd);
  }

 private:
  // A context with the key pair and a store of the trusted list (a
  // snapshot); the peer's chain must verify against it, names unchecked.
  base::Result<bc::SslCtxPtr> make_context(bool server) {
    bc::TlsIdentityOptions options{server, keypair_->chain, keypair_->key, {}};
    {
      base::MutexLock lock(mu_);
      options.trusted = trusted_;
    }
    return bc::identity_context(options);
  }

  const std::shared_ptr<const KeyPair> keypair_;
  const std::shared_ptr<const std::string> certPEM_;
  base::Mutex mu_;
  std::vector<bc::Certificate> trusted_ GUARDED_BY(mu_);
  Logger logger_ GUARDED_BY(mu_);
};

class BuiltinCryptoProvider final : public Provider {
 public:
  base::Result<std::unique_ptr<Identity>> GenRSAIdentity(CertificateOpts* given) override {
    CertificateOpts own;
    CertificateOpts& o = given ? *given : own;
    TRY(set_defaults(o));
    auto key = bc::generate_rsa(static_cast<unsigned>(o.KeySize));
    if (!key) return base::fail(wrap("failed to generate RSA key", key.error().text()));
    if (o.KeySize < 512) return base::fail(wrap("failed to generate RSA key", "invalid key size"));
    bc::SelfSignedOptions subject{o.Country, o.Organization, o.OrganizationalUnit, o.Locality, o.Province,
                                  o.CommonName, std::chrono::duration_cast<std::chrono::seconds>(o.Duration),
                                  // Back-dated two days, so a peer whose clock lags accepts it at once.
                                  std::chrono::hours(48)};
    auto cert = bc::self_signed_certificate(subject, *key);
    if (!cert) return base::fail(base::Error::wrap("failed to generate self-signed certificate", std::move(cert.error())));
    // Read the encoding back, as a peer would see it.
    auto parsed = bc::Certificate::from_der(cert->der());
    if (!parsed) return base::fail(wrap("failed to parse generated certificate", parsed.error().text()));
    auto keypair = std::make_shared<KeyPair>();
    keypair->key = std::move(*key);
    keypair->chain.push_back(std::move(*parsed));
    auto pem = std::make_shared<const std::string>(keypair->chain.front().pem());
    return std::unique_ptr<Identity>(std::make_unique<BuiltinIdentity>(std::move(keypair), std::move(pem)));
  }

  base::Result<std::unique_ptr<Identity>> LoadIdentity(const std::string& key_file, const std::string& cert_file) override {
    auto key_pem = read_file(key_file);
    if (!key_pem) return base::fail(base::Error::wrap("failed to read private key file", std::move(key_pem.error())));
    auto cert_pem = read_file(cert_file);
    if (!cert_pem) return base::fail(base::Error::wrap("failed to read certificate file", std::move(cert_pem.error())));
    auto keypair = std::make_shared<KeyPair>();
    keypair->chain = bc::parse_pem_certificates(*cert_pem, bc::OnDamage::kStop);
    const char* context = "failed to parse certificate or key";
    if (keypair->chain.empty()) return base::fail(wrap(context, "tls: failed to find any PEM data in certificate input"));
    auto key = bc::private_key_from_pem(*key_pem);
    if (!key) return base::fail(wrap(context, "tls: failed to find any PEM data in key input"));
    keypair->key = std::move(*key);
    auto leaf_key = keypair->chain.front().public_key();
    if (!leaf_key || !bc::keys_match(*leaf_key, keypair->key))
      return base::fail(wrap(context, "tls: private key does not match public key"));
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
