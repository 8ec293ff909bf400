#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto_cipher.h"
#include "base/crypto_hash.h"
#include "base/crypto_key.h"
#include "base/crypto_tls.h"
#include "base/crypto_x509.h"
#include "base/encoding.h"

namespace base::crypto {
namespace {

std::string hex(std::span<const uint8_t> b) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
Bytes unhex(std::string_view h) { return *hex_decode(h); }

TEST(CryptoHash, KnownDigestsAndPiecesAgree) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(hmac_sha256(as_bytes("Jefe"), "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  auto h = Sha256::start();
  ASSERT_TRUE(h);
  for (std::string_view piece : {"a", "", "bc"}) ASSERT_TRUE(h->update(piece));
  auto d = h->finish();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256("abc"));
  EXPECT_FALSE(h->update("more")) << "a finished digest takes no more data";
  EXPECT_TRUE(equal_constant_time(as_bytes("same"), as_bytes("same")));
  EXPECT_FALSE(equal_constant_time(as_bytes("same"), as_bytes("sane")));
  EXPECT_FALSE(equal_constant_time(as_bytes("same"), as_bytes("sam")));
}

// NIST's GCM test case 2 (AES-128, zero key, nonce and block).
TEST(CryptoGcm, SealsInPlaceInPartsAndOpensIntoPieces) {
  Bytes key(16, 0), nonce(12, 0);
  std::string buffer(16, '\0');
  std::string_view parts[] = {std::string_view(buffer).substr(0, 5), std::string_view(buffer).substr(5)};
  char tag[16];
  ASSERT_TRUE(aes_gcm_seal(key, nonce, parts, buffer.data(), tag));
  EXPECT_EQ(hex(as_bytes(buffer)), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(hex(as_bytes(std::string_view(tag, 16))), "ab6e47d42cec13bdf53a67b21257bddf");

  std::string cipher_text = buffer;
  std::string first(3, 'x'), second(13, 'x');
  std::span<char> outs[] = {first, second};
  ASSERT_TRUE(aes_gcm_open(key, nonce, cipher_text, std::string_view(tag, 16), outs));
  EXPECT_EQ(first + second, std::string(16, '\0'));

  struct Case {
    const char* name;
    std::string cipher_text, tag;
  } bad[] = {
      {"flipped tag bit", cipher_text, std::string(tag, 16) + ""},
      {"flipped cipher text bit", cipher_text, std::string(tag, 16)},
      {"short tag", cipher_text, std::string(tag, 12)},
  };
  bad[0].tag[0] ^= 1;
  bad[1].cipher_text[7] ^= 1;
  for (auto& c : bad) {
    std::string out(16, 'x');
    std::span<char> one[] = {out};
    auto r = aes_gcm_open(key, nonce, c.cipher_text, c.tag, one);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "message authentication failed") << c.name;
  }
}

// SP 800-38A F.2.1 and F.2.2, the first two blocks.
TEST(CryptoCbc, KnownBlocksBothWays) {
  Bytes key = unhex("2b7e151628aed2a6abf7158809cf4f3c"), iv = unhex("000102030405060708090a0b0c0d0e0f");
  Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes out(plain.size());
  ASSERT_TRUE(aes_cbc(Direction::kEncrypt, key, iv.data(), plain.data(), plain.size(), out.data()));
  EXPECT_EQ(hex(out), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  Bytes back(out.size());
  ASSERT_TRUE(aes_cbc(Direction::kDecrypt, key, iv.data(), out.data(), out.size(), back.data()));
  EXPECT_EQ(back, plain);
  Bytes in_parts(plain.size());
  std::span<const uint8_t> parts[] = {std::span(plain).first(16), std::span(plain).subspan(16)};
  ASSERT_TRUE(aes_cbc(Direction::kEncrypt, key, iv.data(), parts, in_parts.data()));
  EXPECT_EQ(in_parts, out) << "the chain runs on across parts";
  EXPECT_FALSE(aes_cbc(Direction::kEncrypt, key, iv.data(), plain.data(), 15, out.data())) << "not whole blocks";
  EXPECT_FALSE(is_aes_key_size(20));
}

TEST(CryptoKeys, RsaFormsSignaturesAndEncryption) {
  auto key = generate_rsa(1024);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->type(), KeyType::kRsa);
  EXPECT_EQ(key->size(), 128u);

  auto der = public_key_der(*key);
  ASSERT_TRUE(der);
  auto pub = public_key_from_der(*der);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->rsa_exponent(), 65537u);
  auto rebuilt = rsa_public_key(pub->rsa_modulus(), pub->rsa_exponent());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(public_key_der(*rebuilt).value(), *der);
  EXPECT_TRUE(keys_match(*pub, *key));

  Bytes longer = *der;
  longer.push_back(0);
  auto trailing = public_key_from_der(longer);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().has_code("trailing-data"));

  auto pem = private_key_pem(*key);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----")) << *pem;
  auto again = private_key_from_pem(*pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(public_key_der(*again).value(), *der);
  EXPECT_FALSE(private_key_from_pem("no key here"));

  auto digest = sha256("signed text");
  auto sig = sign_pss(*key, digest, 32);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(verify_pss(*pub, *sig, digest, 32));
  auto other = sha256("other text");
  EXPECT_FALSE(verify_pss(*pub, *sig, other, 32));

  auto sealed = encrypt_oaep_sha256(*pub, as_bytes("secret"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 128u);
}

TEST(CryptoKeys, EcdhAgreesAndOffCurvePointsAreRefused) {
  auto a = generate_ec_p256(), b = generate_ec_p256();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->is_p256());
  Bytes point = b->ec_point();
  ASSERT_EQ(point.size(), 65u);
  auto b_public = ec_p256_public_key(point);
  ASSERT_TRUE(b_public) << b_public.error().text();
  auto a_public = ec_p256_public_key(a->ec_point());
  ASSERT_TRUE(a_public);
  auto ab = ecdh(*a, *b_public), ba = ecdh(*b, *a_public);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->size(), 32u);

  point[64] ^= 1;
  EXPECT_FALSE(ec_p256_public_key(point));
}

TEST(CryptoCertificates, SelfSignedRoundTripsThroughDerAndPem) {
  auto key = generate_rsa(1024);
  ASSERT_TRUE(key);
  SelfSignedOptions o;
  o.country = "US";
  o.common_name = "unit.example";
  o.valid_for = std::chrono::hours(24);
  o.backdate = std::chrono::hours(48);
  auto cert = self_signed_certificate(o, *key);
  ASSERT_TRUE(cert) << cert.error().text();

  auto parsed = Certificate::from_der(cert->der());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->common_name(), "unit.example");
  EXPECT_TRUE(parsed->may_sign_certificates());
  EXPECT_TRUE(parsed->signature_verifies(*key));
  auto algorithm = parsed->signature_algorithm();
  EXPECT_TRUE(algorithm.known);
  EXPECT_FALSE(algorithm.insecure_digest);
  auto now = std::chrono::system_clock::now();
  EXPECT_LT(parsed->not_before(), now - std::chrono::hours(47));
  EXPECT_GT(parsed->not_after(), now + std::chrono::hours(23));
  EXPECT_FALSE(Certificate::from_der(cert->der() + "x"));
  EXPECT_TRUE(Certificate::from_der(cert->der() + "x", Certificate::Trailing::kIgnore));

  std::string damaged = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  std::string pem = cert->pem() + damaged + cert->pem();
  EXPECT_EQ(parse_pem_certificates(pem).size(), 2u);
  EXPECT_EQ(parse_pem_certificates(pem, OnDamage::kStop).size(), 1u);
  auto blocks = decode_pem_blocks(pem);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].bytes, cert->der());
  EXPECT_EQ(decode_pem_blocks(encode_pem("THING", "bytes")).at(0).bytes, "bytes");
  EXPECT_FALSE(first_pem_block("no block"));
}

TEST(CryptoTls, IdentityContextNeedsAMatchingKey) {
  // TLS refuses RSA keys under 2048 bits at the default security level.
  auto key = generate_rsa(2048), other = generate_rsa(2048);
  ASSERT_TRUE(key && other);
  SelfSignedOptions o;
  o.common_name = "peer";
  o.valid_for = std::chrono::hours(1);
  auto cert = self_signed_certificate(o, *key);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(identity_context({false, {*cert}, *key, {*cert}}));
  auto mismatched = identity_context({true, {*cert}, *other, {}});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().text(), "cannot use key pair");
}

// One end of a TLS connection in memory: its records go to out through
// redirect_records, and it reads what the test writes into in.
struct MemoryEnd {
  std::vector<uint8_t> out;
  BioMethodPtr method;
  BIO* in = nullptr;  // owned by ssl
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};

  explicit MemoryEnd(SSL_CTX* ctx, bool server) {
    ssl.reset(SSL_new(ctx));
    EXPECT_TRUE(ssl);
    in = BIO_new(BIO_s_mem());
    SSL_set0_rbio(ssl.get(), in);
    if (server) SSL_set_accept_state(ssl.get());
    else SSL_set_connect_state(ssl.get());
    auto m = redirect_records(ssl.get(), out);
    EXPECT_TRUE(m) << m.error().text();
    if (m) method = std::move(*m);
  }
  // Hands what this end wrote to peer.
  void deliver_to(MemoryEnd& peer) {
    if (!out.empty()) BIO_write(peer.in, out.data(), static_cast<int>(out.size()));
    out.clear();
  }
};

TEST(CryptoTls, RedirectedRecordsOpenAtThePeerAndSealingFailuresAreTold) {
  auto client_key = generate_rsa(2048), server_key = generate_rsa(2048);
  ASSERT_TRUE(client_key && server_key);
  SelfSignedOptions o;
  o.valid_for = std::chrono::hours(1);
  o.common_name = "client";
  auto client_cert = self_signed_certificate(o, *client_key);
  o.common_name = "server";
  auto server_cert = self_signed_certificate(o, *server_key);
  ASSERT_TRUE(client_cert && server_cert);
  auto client_ctx = identity_context({false, {*client_cert}, *client_key, {*server_cert}});
  auto server_ctx = identity_context({true, {*server_cert}, *server_key, {*client_cert}});
  ASSERT_TRUE(client_ctx && server_ctx);

  // Before the handshake OpenSSL writes the hello, waits for the answer
  // and queues no error.
  {
    MemoryEnd fresh(client_ctx->get(), false);
    auto st = seal_records(fresh.ssl.get(), std::vector<uint8_t>{1});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), kNoSealCode);
    ASSERT_FALSE(fresh.out.empty());
    EXPECT_EQ(fresh.out[0], 0x16);  // a handshake record
  }

  MemoryEnd client(client_ctx->get(), false), server(server_ctx->get(), true);
  for (int round = 0; round < 8 && !(SSL_is_init_finished(client.ssl.get()) && SSL_is_init_finished(server.ssl.get()));
       ++round) {
    (void)SSL_do_handshake(client.ssl.get());
    client.deliver_to(server);
    (void)SSL_do_handshake(server.ssl.get());
    server.deliver_to(client);
  }
  ASSERT_TRUE(SSL_is_init_finished(client.ssl.get()) && SSL_is_init_finished(server.ssl.get()));

  EXPECT_TRUE(seal_records(client.ssl.get(), {}));
  EXPECT_TRUE(client.out.empty());
  const std::string text(40000, 'r');  // more than two records
  ASSERT_TRUE(seal_records(client.ssl.get(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  client.deliver_to(server);
  std::string opened;
  char buf[16384];
  size_t n = 0;
  while (SSL_read_ex(server.ssl.get(), buf, sizeof buf, &n) == 1) opened.append(buf, n);
  EXPECT_EQ(opened, text);

  // After its close_notify the connection refuses to seal, with a reason.
  (void)SSL_shutdown(client.ssl.get());
  ASSERT_FALSE(client.out.empty());
  auto late = seal_records(client.ssl.get(), std::vector<uint8_t>{1});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "protocol is shutdown");
  EXPECT_EQ(late.error().code(), "");
}

}  // namespace
}  // namespace base::crypto
