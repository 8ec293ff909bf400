// The one adapter over OpenSSL's certificate calls that the HTTP and
// WebSocket clients share: PEM roots and the peer's leaf certificate.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base::tls {

struct X509Free {
  void operator()(X509* cert) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of the PEM text in order; blocks that do not parse are
// skipped, as the usual certificate pool does. Leaves OpenSSL's error queue
// empty.
std::vector<X509Ptr> parse_pem_certificates(std::string_view pem);

// A new store trusting certs; the caller owns it (SSL_CTX_set_cert_store
// takes it over).
X509_STORE* new_store(const std::vector<X509Ptr>& certs);

// From a verify callback: stores the DER form of the certificate being
// verified into out unless out already holds one (the first call sees the
// peer's leaf).
void capture_leaf_der(X509_STORE_CTX* store, std::string& out);

}  // namespace base::tls
