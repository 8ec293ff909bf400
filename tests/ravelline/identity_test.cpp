/*
 * Checks identities, the TLS connections built on them and the tunnels those connections carry.
 * Certificates are generated or loaded, then read back through OpenSSL so that the checks do not
 * rest on the code under test. The connection tests use real loopback sockets: a server thread
 * accepts one connection, performs the handshake and serves a tunnel, while the test thread dials.
 * Both sides must trust the other's certificate before a tunnel can form, and results left by a
 * thread are read after it is joined.
 */
#include "ravelline/identity.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ravelline/socket.h"
#include "ravelline/tls.h"
#include "ravelline/tunnel.h"

namespace ravelline {
namespace {

struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, CertDeleter>;

// The BIO reads the string's own memory without copying, so the text must outlive it; here it is
// freed before returning. Only the first certificate in the text is read, and the result is null
// when none can be parsed.
Cert parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return c;
}

std::string name_entry(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "<none>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// A null start time means now. Days and seconds carry the same sign, so a time 48 hours ago gives
// -2 days and about -172800 in total.
int64_t seconds_from_now(const ASN1_TIME* t) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, nullptr, t);
  return int64_t{days} * 86400 + secs;
}

// Passing null asks for the defaults. EXPECT is used because ASSERT cannot appear in a function
// that returns a value.
std::unique_ptr<Identity> generate(CertificateOpts* opts = nullptr) {
  auto id = DefaultProvider().GenRSAIdentity(opts);
  EXPECT_TRUE(id) << id.error().text();
  return std::move(*id);
}

TEST(Identity, GeneratedCertificateHoldsEveryElement) {
  auto id = generate();
  Cert c = parse(id->Certificate());
  ASSERT_TRUE(c);
  EXPECT_EQ(X509_get_version(c.get()), 2);  // version 3
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c.get())), 1);
  X509_NAME* subject = X509_get_subject_name(c.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(c.get())), 0);
  EXPECT_EQ(name_entry(subject, NID_countryName), "US");
  EXPECT_EQ(name_entry(subject, NID_organizationName), "unspecified");
  EXPECT_EQ(name_entry(subject, NID_organizationalUnitName), "<none>");
  EXPECT_EQ(name_entry(subject, NID_localityName), "<none>");
  EXPECT_EQ(name_entry(subject, NID_stateOrProvinceName), "<none>");
  // The common name is 32 lower-case hex digits and differs between identities, as the second
  // certificate at the end of this test shows.
  std::string cn = name_entry(subject, NID_commonName);
  EXPECT_EQ(cn.size(), 32u);
  EXPECT_EQ(cn.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Validity starts two days back, which tolerates a peer whose clock runs behind. The margin of 5
  // seconds covers the time between generating and checking.
  EXPECT_NEAR(seconds_from_now(X509_get0_notBefore(c.get())), -48 * 3600, 5);
  EXPECT_NEAR(seconds_from_now(X509_get0_notAfter(c.get())), 365 * 86400, 5);

  EVP_PKEY* key = X509_get0_pubkey(c.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  // Starting from null makes OpenSSL allocate the number, so the test must free it.
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, "e", &e);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  EXPECT_EQ(X509_get_signature_nid(c.get()), NID_rsassaPss);
  // The PSS signature identifier does not name a digest, so the hash has to be read from the
  // signature's parameters.
  int md = 0, pk = 0;
  uint32_t flags = 0;
  X509_get_signature_info(c.get(), &md, &pk, nullptr, &flags);
  EXPECT_EQ(md, NID_sha256);
  EXPECT_EQ(X509_verify(c.get(), key), 1);  // self-signed

  // Comparing the whole mask also catches a usage bit that was added, not just one that is
  // missing.
  EXPECT_EQ(X509_get_key_usage(c.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(c.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  // The mask above cannot show order or repeats, so the extension is decoded to check that server
  // comes before client. The decoded object belongs to the caller and is freed below.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(c.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_TRUE(bc);
  EXPECT_TRUE(bc->ca);
  // A null path length means that the certificate sets no limit on the chain below it.
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_ext_by_NID(c.get(), NID_subject_alt_name, -1), -1);

  auto other = generate();
  EXPECT_NE(name_entry(X509_get_subject_name(parse(other->Certificate()).get()), NID_commonName), cn);
}

TEST(Identity, OptionsRecordReceivesTheDefaults) {
  // The record is both input and output: unset fields are filled with the defaults that were used,
  // while set fields stay as they are. The exponent is the exception to watch, since the record
  // keeps 3 but the key is made with 65537.
  CertificateOpts opts;
  opts.Locality = "Lisbon";
  opts.Exponent = 3;
  opts.Duration = std::chrono::hours(24);
  auto id = generate(&opts);
  EXPECT_EQ(opts.Country, "US");
  EXPECT_EQ(opts.Organization, "unspecified");
  EXPECT_EQ(opts.KeySize, 2048);
  EXPECT_EQ(opts.Exponent, 3);
  EXPECT_EQ(opts.CommonName.size(), 32u);
  Cert c = parse(id->Certificate());
  EXPECT_EQ(name_entry(X509_get_subject_name(c.get()), NID_localityName), "Lisbon");
  EXPECT_EQ(name_entry(X509_get_subject_name(c.get()), NID_commonName), opts.CommonName);
  EXPECT_NEAR(seconds_from_now(X509_get0_notAfter(c.get())), 86400, 5);
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(X509_get0_pubkey(c.get()), "e", &e);
  EXPECT_EQ(BN_get_word(e), 65537u);  // whatever the record asked
  BN_free(e);
}

TEST(Identity, ErrorTexts) {
  CertificateOpts bad;
  // A key of 100 bits is too small for OpenSSL to generate, which forces the failure path and its
  // prefix.
  bad.KeySize = 100;
  auto gen = DefaultProvider().GenRSAIdentity(&bad);
  ASSERT_FALSE(gen);
  EXPECT_TRUE(gen.error().text().starts_with("failed to generate RSA key: ")) << gen.error().text();

  auto id = generate();
  EXPECT_EQ(id->TrustCertificate("no pem here").error().text(), "failed to decode PEM block");
  // The PEM framing is valid here but the body is not a certificate, so the failure comes from the
  // parser and not from the PEM search tested above.
  auto junk = id->TrustCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("x509: malformed certificate")) << junk.error().text();
  EXPECT_EQ(junk.error().cause(), nullptr);

  auto dir = std::filesystem::temp_directory_path() / ("ravelline-id-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = (dir / "missing.pem").string();
  auto cert_file = (dir / "cert.pem").string();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // LoadIdentity reads it.
  std::ofstream(cert_file) << id->Certificate();
  struct Case {
    // The error names the file that failed. In the last row both files can be read, but the key
    // path holds a certificate, so the search for a private key finds none.
    std::string key, cert, prefix;
  } cases[] = {
      {missing, cert_file, "failed to read private key file: open "},
      {cert_file, missing, "failed to read certificate file: open "},
      {cert_file, cert_file, "failed to parse certificate or key: tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    auto loaded = DefaultProvider().LoadIdentity(c.key, c.cert);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().text().starts_with(c.prefix)) << loaded.error().text();
  }
  std::filesystem::remove_all(dir);
}

// A loopback TCP listener whose accepted connection one test takes.
struct TcpListener {
  // Port 0 lets the system choose a free port, so tests do not collide; address() then reports the
  // port really bound.
  std::unique_ptr<Listener> l = std::move(*Listener::Listen(0));
  std::string address() const { return "127.0.0.1:" + std::to_string(l->port()); }
};

// Runs the server side over one accepted connection with a whitelist firewall.
struct ServerSide {
  // The thread uses the other members through this, so they must outlive it; the destructor joins
  // before any of them is destroyed. A failed handshake leaves tunnel null and its text in
  // handshake_error, while a good one fills tunnel and served. Join the thread before reading
  // these, since no lock guards them.
  TcpListener listener;
  std::unique_ptr<Identity> identity = generate();
  std::unique_ptr<Tunnel> tunnel;
  base::Status served;
  std::string handshake_error;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      auto fd = listener.l->Accept();
      if (!fd) return;
      auto conn = identity->Server(*fd);
      ::close(*fd);  // the TLS connection keeps its own duplicate
      if (!conn) {
        handshake_error = conn.error().text();
        return;
      }
      tunnel = std::make_unique<Tunnel>(std::move(*conn), NewWhitelist(), Logger{}, TunnelSettings{true, {}, {}});
      served = tunnel->serve();
    });
  }
  ~ServerSide() {
    // Tests often join the thread themselves to read its results, and joining twice would throw,
    // hence the check.
    if (thread.joinable()) thread.join();
  }
};

TEST(Identity, ClonesKeepTheirOwnTrustedList) {
  ServerSide server;
  auto client = generate();
  // The server trusts the client here, so the refused dial below can be put down to the client's
  // own empty list.
  ASSERT_TRUE(server.identity->TrustCertificate(client->Certificate()));
  server.start();
  auto clone = client->Clone();
  // Two certificates in one text: only the first is trusted.
  ASSERT_TRUE(clone->TrustCertificate(server.identity->Certificate() + generate()->Certificate()));
  // A clone presents the same certificate as its source; what they do not share is trust added
  // after cloning.
  EXPECT_EQ(clone->Certificate(), client->Certificate());

  // The original trusts nothing, so its dial fails the certificate check.
  auto refused = client->Dial(server.listener.address(), ClientConfig{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("failed to establish TLS connection: ")) << refused.error().text();
  // The join makes handshake_error readable. The client's refusal also ends the server's
  // handshake, so both sides report a failure.
  server.thread.join();
  EXPECT_TRUE(server.handshake_error.starts_with("TLS handshake failed: ")) << server.handshake_error;
}

TEST(Identity, ServerSideDialsItsLoopbackForTheClient) {
  // An echo service on the server's loopback interface.
  TcpListener echo;
  // The loop echoes until a read fails, which includes the end of the stream. Closing the write
  // side then passes that end back through the tunnel to the reader.
  std::thread echo_thread([&] {
    auto fd = echo.l->Accept();
    if (!fd) return;
    LocalConn c(*fd);
    uint8_t buf[4096];
    while (auto n = c.Read(buf)) (void)c.WriteAll(std::span(buf, *n));
    (void)c.CloseWrite();
  });

  ServerSide server;
  auto client_identity = generate();
  ASSERT_TRUE(server.identity->TrustCertificate(client_identity->Certificate()));
  ASSERT_TRUE(client_identity->TrustCertificate(server.identity->Certificate()));
  server.start();
  ClientConfig config;
  config.DialTimeout = std::chrono::seconds(10);
  config.DialDelay = std::chrono::milliseconds(1);
  auto client = client_identity->Dial(server.listener.address(), config);
  ASSERT_TRUE(client) << client.error().text();
  base::Status served;
  // Serve keeps its thread for the life of the tunnel, so the forward request and the local
  // traffic are driven from the test thread.
  std::thread serve([&] { served = (*client)->Serve(); });
  // Local port 0 asks for a free one, and the result is the port to dial. Bytes sent there cross
  // the tunnel, and the server side connects to the echo port on its own loopback.
  auto local = (*client)->Forward(0, echo.l->port(), 0);
  ASSERT_TRUE(local) << local.error().text();

  auto fd = dial_tcp("127.0.0.1", *local, std::chrono::seconds(5));
  ASSERT_TRUE(fd);
  LocalConn c(*fd);
  // At 100000 bytes the message exceeds both read buffers, 4096 and 65536, so it must arrive in
  // several pieces and still keep its order.
  std::string message(100000, 'z');
  ASSERT_TRUE(c.WriteAll(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size())));
  // Closing just the write side lets the echo service see the end while this end can still
  // receive. Without it the read loop below would wait for an end that does not come.
  ASSERT_TRUE(c.CloseWrite());
  std::string echoed;
  uint8_t buf[65536];
  while (auto n = c.Read(buf)) echoed.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_EQ(echoed, message);

  // The server answers TunnelClosing by closing, which may end Serve first.
  auto closed = (*client)->Close();
  if (!closed) {
    EXPECT_EQ(closed.error().text(), "use of closed network connection");
  }
  serve.join();
  server.thread.join();
  EXPECT_TRUE(server.served) << server.served.error().text();  // the client's TunnelClosing
  // The two ends finish differently: for the server the client's closing message is a normal end,
  // while the client's own Serve returns an error.
  EXPECT_FALSE(served);
  echo_thread.join();
}

TEST(Identity, ServerRefusesAClientItDoesNotTrust) {
  ServerSide server;
  auto stranger = generate();
  ASSERT_TRUE(stranger->TrustCertificate(server.identity->Certificate()));
  server.start();
  auto client = stranger->Dial(server.listener.address(), ClientConfig{});
  // Either outcome is valid: the dial may fail at once, or succeed and have the refusal appear in
  // Serve. The server's own result below is what decides the test.
  if (client) {
    // Under TLS 1.3 the refusal reaches the client with its first read.
    auto served = (*client)->Serve();
    EXPECT_FALSE(served);
  }
  server.thread.join();
  EXPECT_TRUE(server.handshake_error.starts_with("TLS handshake failed: ")) << server.handshake_error;
  // A null tunnel shows that the refusal comes during the handshake, before any tunnel is built
  // for the stranger.
  EXPECT_EQ(server.tunnel, nullptr);
}

TEST(Identity, LoadsAKeyAndCertificateChain) {
  auto dir = std::filesystem::temp_directory_path() / ("ravelline-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("loaded"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // The offsets are seconds from now, so the certificate became valid a minute ago and lasts an
  // hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  auto key_file = (dir / "key.pem").string(), cert_file = (dir / "cert.pem").string();
  FILE* f = std::fopen(key_file.c_str(), "w");
  // A null cipher writes the key unencrypted, so loading needs no password.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);

  auto loaded = DefaultProvider().LoadIdentity(key_file, cert_file);
  ASSERT_TRUE(loaded) << loaded.error().text();
  std::ifstream in(cert_file);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  // Certificate() returns the file's text byte for byte, not a fresh encoding of the parsed
  // certificate.
  EXPECT_EQ((*loaded)->Certificate(), pem);

  // A key of another pair does not belong to the certificate.
  auto other_key = (dir / "other.pem").string();
  EVP_PKEY* other = EVP_RSA_gen(2048);
  f = std::fopen(other_key.c_str(), "w");
  PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  EVP_PKEY_free(other);
  // Each file is well formed by itself, so this failure can come only from comparing the key with
  // the certificate's public key.
  auto mismatch = DefaultProvider().LoadIdentity(other_key, cert_file);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "failed to parse certificate or key: tls: private key does not match public key");
  std::filesystem::remove_all(dir);
}

TEST(Identity, ServerNameIsTheAddressUpToItsLastColon) {
  EXPECT_EQ(server_name_of("vm.example:4443"), "vm.example");
  // Cutting at the last colon keeps a bracketed IPv6 address whole, brackets included; cutting at
  // the first would leave just "[". Without a colon the text is returned as it is.
  EXPECT_EQ(server_name_of("[::1]:4443"), "[::1]");
  EXPECT_EQ(server_name_of("no-port"), "no-port");
}

TEST(Tunnel, ServerAcceptsOnlyOlderOrEqualMinors) {
  // With the last argument true, the peer's minor number may not exceed ours, so 1.1.0 fails
  // against 1.0.2 while patch 9 does not matter. With false, a minor of 7 is accepted.
  EXPECT_TRUE(CheckCompatible(SemVerFromString("1.0.2"), SemVerFromString("1.0.9"), true));
  EXPECT_EQ(CheckCompatible(SemVerFromString("1.0.2"), SemVerFromString("1.1.0"), true).error().text(),
            "peer protocol version is 1.1.0, must be 1.[<=0].[any]");
  EXPECT_TRUE(CheckCompatible(SemVerFromString("1.0.2"), SemVerFromString("1.7.9"), false));
  // Parsing stops at the first part that is not a number and leaves the rest at zero, so the
  // trailing 1 is dropped too.
  SemVer partial = SemVerFromString("3.x.1");
  EXPECT_EQ(partial.String(), "3.0.0");
  EXPECT_EQ(ProtocolVersion().String(), "1.0.2");
}

}  // namespace
}  // namespace ravelline
