// What the TLS streams (Asio's, libcurl's) take from the adapter: trust
// stores, peer verification settings, the peer's leaf and verdict texts,
// and records sealed apart from the stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto_handles.h"
#include "base/crypto_key.h"
#include "base/crypto_x509.h"
#include "base/error.h"

namespace base::crypto {

// A new store trusting certs.
X509StorePtr new_store(const std::vector<Certificate>& certs);
// Replaces the context's store: trusts exactly certs.
void trust_only(SSL_CTX* ctx, const std::vector<Certificate>& certs);
// Trusts the system's roots (SSL_CERT_FILE and SSL_CERT_DIR honoured).
void trust_system_roots(SSL_CTX* ctx);

// From a verify callback: stores the DER form of the certificate being
// verified into out unless out already holds one (the first call sees the
// peer's leaf).
void capture_leaf_der(X509_STORE_CTX* store, std::string& out);
// The connection a verify callback runs for.
SSL* connection_of(X509_STORE_CTX* store);
// The verification error a verify callback sees.
long store_error(X509_STORE_CTX* store);

// A client connection checks the peer against host: its name (and SNI)
// for a host name, its address for an IP literal.
void verify_peer_host(SSL* ssl, const std::string& host, bool is_ip_literal);
// Tells the connection to call callback during verification, which may
// read the pointer set here.
using VerifyCallback = int (*)(int preverify_ok, X509_STORE_CTX* store);
void verify_with(SSL* ssl, VerifyCallback callback, void* data);
// The pointer verify_with set for ssl, or null; set_verify_data changes it.
void* verify_data(SSL* ssl);
void set_verify_data(SSL* ssl, void* data);
// The same for every connection of a context.
void verify_with(SSL_CTX* ctx, VerifyCallback callback, void* data);
void* verify_data(SSL_CTX* ctx);
SSL_CTX* context_of(SSL* ssl);

// Names host to the server in the client's hello (SNI). A name OpenSSL
// refuses (empty, or over 255 bytes) is left out.
void send_server_name(SSL* ssl, const std::string& host);

// Sealing apart from a TLS stream that sends one record per write: from
// redirect_records on, every record ssl writes (those seal_records makes,
// and replies that reading produces, such as to a key update) is appended
// to out, for the caller to send; ssl keeps its read BIO, and its record
// buffers between writes. Returns the BIO method that the BIO ssl now owns
// is made of. REQUIRES: the method and out outlive ssl. Fails with "cannot
// make the record BIO".
Result<BioMethodPtr> redirect_records(SSL* ssl, std::vector<uint8_t>& out);
// The code of a seal_records that OpenSSL refused without a reason, as it
// does before the handshake or once the session has ended.
inline constexpr std::string_view kNoSealCode = "tls-no-seal";
// Seals all of plain into records through ssl's write BIO. Fails with
// OpenSSL's reason for the first error it queued, or with kNoSealCode when
// it queued none.
Status seal_records(SSL* ssl, std::span<const uint8_t> plain);

// The connection's verification result (X509_V_OK when none failed).
long verify_result(SSL* ssl);
// OpenSSL's full text ("error:...") for an error code that a TLS stream reports.
std::string error_code_text(unsigned long code);
// OpenSSL's text for a verification result.
std::string verify_result_text(long result);

// Verification results as the reachability check groups them.
enum class VerifyVerdict { kOk, kUnspecified, kExpired, kUntrusted, kHostMismatch, kOther };
VerifyVerdict classify_verify_result(long result);

// A TLS context presenting chain (leaf first) with key and verifying the
// peer's chain against trusted, each of which is an anchor; names are not
// checked. A server demands a client certificate.
struct TlsIdentityOptions {
  bool server = false;
  std::vector<Certificate> chain;
  Key key;
  std::vector<Certificate> trusted;
};
Result<SslCtxPtr> identity_context(const TlsIdentityOptions& options);

}  // namespace base::crypto
