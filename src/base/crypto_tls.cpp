#include "base/crypto_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/crypto_failure.h"

namespace base::crypto {
namespace {

int connection_data_index() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}
int context_data_index() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// What Asio's TLS streams say for an error without a reason text, so that
// a sealing failure reads like one the stream reports.
constexpr std::string_view kNoReasonText = "asio.ssl error";

// A write-only BIO that appends what OpenSSL writes to the vector in its data.
int append_to_vector(BIO* bio, const char* data, size_t n, size_t* written) {
  auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(bio));
  out->insert(out->end(), data, data + n);
  *written = n;
  return 1;
}
long vector_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

}  // namespace

X509StorePtr new_store(const std::vector<Certificate>& certs) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return store;
  for (const auto& c : certs) X509_STORE_add_cert(store.get(), c.native());  // takes its own reference
  drop_errors();  // the same certificate twice is no failure
  return store;
}

void trust_only(SSL_CTX* ctx, const std::vector<Certificate>& certs) {
  SSL_CTX_set_cert_store(ctx, new_store(certs).release());  // the context takes the store over
}

void trust_system_roots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

void capture_leaf_der(X509_STORE_CTX* store, std::string& out) {
  if (!out.empty()) return;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) return;
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
}

SSL* connection_of(X509_STORE_CTX* store) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

long store_error(X509_STORE_CTX* store) { return X509_STORE_CTX_get_error(store); }

void verify_peer_host(SSL* ssl, const std::string& host, bool is_ip_literal) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

void verify_with(SSL* ssl, VerifyCallback callback, void* data) {
  SSL_set_ex_data(ssl, connection_data_index(), data);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, callback);
}
void* verify_data(SSL* ssl) { return SSL_get_ex_data(ssl, connection_data_index()); }
void set_verify_data(SSL* ssl, void* data) { SSL_set_ex_data(ssl, connection_data_index(), data); }

void verify_with(SSL_CTX* ctx, VerifyCallback callback, void* data) {
  SSL_CTX_set_ex_data(ctx, context_data_index(), data);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), callback);
}
void* verify_data(SSL_CTX* ctx) { return SSL_CTX_get_ex_data(ctx, context_data_index()); }
SSL_CTX* context_of(SSL* ssl) { return SSL_get_SSL_CTX(ssl); }

void send_server_name(SSL* ssl, const std::string& host) {
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) drop_errors();
}

Result<BioMethodPtr> redirect_records(SSL* ssl, std::vector<uint8_t>& out) {
  BioMethodPtr method(BIO_meth_new(BIO_TYPE_SOURCE_SINK, "sealed records"));
  bool ok = method && BIO_meth_set_write_ex(method.get(), append_to_vector) == 1 &&
            BIO_meth_set_ctrl(method.get(), vector_bio_ctrl) == 1;
  BIO* sink = ok ? BIO_new(method.get()) : nullptr;
  if (!sink) {
    drop_errors();
    return fail("cannot make the record BIO");
  }
  BIO_set_data(sink, &out);
  BIO_set_init(sink, 1);
  SSL_set0_wbio(ssl, sink);  // ssl owns it; its old one stays the read BIO
  // Keep the record buffers instead of a free and a malloc per record.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return method;
}

Status seal_records(SSL* ssl, std::span<const uint8_t> plain) {
  while (!plain.empty()) {
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl, plain.data(), plain.size(), &n) != 1) {
      if (ERR_peek_error() == 0) return fail("SSL_write_ex failed without a reason", std::string(kNoSealCode));
      return fail(openssl_error(kNoReasonText));
    }
    plain = plain.subspan(n);
  }
  return {};
}

long verify_result(SSL* ssl) { return SSL_get_verify_result(ssl); }

std::string error_code_text(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string verify_result_text(long result) {
  const char* text = X509_verify_cert_error_string(result);
  return text ? text : "";
}

VerifyVerdict classify_verify_result(long result) {
  switch (result) {
    case X509_V_OK: return VerifyVerdict::kOk;
    case X509_V_ERR_UNSPECIFIED: return VerifyVerdict::kUnspecified;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return VerifyVerdict::kExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED: return VerifyVerdict::kUntrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return VerifyVerdict::kHostMismatch;
    default: return VerifyVerdict::kOther;
  }
}

Result<SslCtxPtr> identity_context(const TlsIdentityOptions& o) {
  SslCtxPtr ctx(SSL_CTX_new(o.server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return fail(openssl_error("cannot make TLS context"));
  bool ok = !o.chain.empty() && !o.key.empty() && SSL_CTX_use_certificate(ctx.get(), o.chain.front().native()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), o.key.native()) == 1;
  for (size_t i = 1; ok && i < o.chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx.get(), o.chain[i].native()) == 1;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& cert : o.trusted) ok = ok && X509_STORE_add_cert(store, cert.native()) == 1;
  drop_errors();
  if (!ok) return fail("cannot use key pair");
  // Every trusted certificate is an anchor, as a pool of roots would be.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_purpose(store, o.server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
  SSL_CTX_set_verify(ctx.get(), o.server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);
  return ctx;
}

}  // namespace base::crypto
