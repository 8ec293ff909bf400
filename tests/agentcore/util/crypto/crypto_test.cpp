#include "agentcore/util/crypto/crypto.h"

#include <regex>

#include <gtest/gtest.h>

namespace agentcore::util::crypto {
namespace {

TEST(Crypto, RandomUUID) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 64; ++i) {
    auto u = RandomUUID();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 36u);
    EXPECT_TRUE(std::regex_match(*u, form)) << *u;
  }
}

TEST(Crypto, RandomStrings) {
  auto s = RandomAlphanumericString(32);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 32u);
  EXPECT_EQ(s->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  auto one = stringWithCharset(200, "z");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::string(200, 'z'));
}

TEST(Crypto, AesGcm) {
  base::Bytes key(32, 7), nonce(12, 1);
  auto empty = EncryptAESGCM(key, nonce, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->CipherText.empty());
  EXPECT_EQ(empty->Tag.size(), 16u);
  auto plain = DecryptAESGCM(key, nonce, "", base::as_text(empty->Tag));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());

  auto sealed = EncryptAESGCM(key, nonce, "secret text");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->CipherText.size(), 11u);
  auto opened = DecryptAESGCM(key, nonce, base::as_text(sealed->CipherText), base::as_text(sealed->Tag));
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::as_text(*opened), "secret text");
  base::Bytes other_nonce(12, 2);
  auto wrong = DecryptAESGCM(key, other_nonce, base::as_text(sealed->CipherText), base::as_text(sealed->Tag));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "message authentication failed");
  EXPECT_EQ(EncryptAESGCM(base::Bytes(5), nonce, "x").error().text(), "invalid AES key size 5");
}

TEST(Crypto, PssSignatures) {
  auto key = GenerateRSAKey(2048);
  ASSERT_TRUE(key);
  auto pub = key->Public();
  ASSERT_TRUE(pub);
  base::Bytes digest = SHA256(std::string_view("message"));
  auto sig = SignPSS(*key, digest);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifyPSS(*pub, *sig, digest));
  EXPECT_EQ(VerifyPSS(*pub, *sig, SHA256(std::string_view("other"))).error().text(), "verification error");

  // A signature with salt length 20 does not verify.
  auto short_salt = base::crypto::sign_pss(key->key(), digest, 20);
  ASSERT_TRUE(short_salt);
  EXPECT_FALSE(VerifyPSS(*pub, *short_salt, digest));

  auto ec = GenerateKey();
  ASSERT_TRUE(ec);
  EXPECT_EQ(SignPSS(ec->Private, digest).error().text(), "SignPSS: expected an RSA private key, got EC");
  EXPECT_EQ(VerifyPSS(ec->Public, *sig, digest).error().text(), "VerifyPSS: expected an RSA public key, got EC");
}

TEST(Crypto, KeyForms) {
  auto pair = GenerateKey();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->Public.IsP256());
  auto der = KeyToDER(pair->Public);
  ASSERT_TRUE(der);
  EXPECT_EQ(der->size(), 91u);
  auto back = KeyFromDER(*der);
  ASSERT_TRUE(back);
  EXPECT_EQ(*KeyToDER(*back), *der);
  base::Bytes trailing = *der;
  trailing.push_back(0);
  EXPECT_EQ(KeyFromDER(trailing).error().text(), "failed to parse public key: trailing data");

  auto pem = PrivateKeyToPEM(pair->Private);
  ASSERT_TRUE(pem);
  auto from_pem = PublicKeyFromPEM(*pem);
  ASSERT_TRUE(from_pem);
  EXPECT_EQ(*KeyToDER(*from_pem), *der);
}

TEST(Crypto, EcdhAlgorithmIdentifiers) {
  auto pair = GenerateKey();
  ASSERT_TRUE(pair);
  base::Bytes der = *KeyToDER(pair->Public);
  // id-ecPublicKey (9 bytes with tag and length) at offset 4; rewrite it to
  // id-ecDH 1.3.132.1.12 (7 bytes), shortening the record by 2.
  const base::Bytes ec_oid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  ASSERT_TRUE(std::equal(ec_oid.begin(), ec_oid.end(), der.begin() + 4));
  base::Bytes ecdh = {0x30, static_cast<uint8_t>(der[1] - 2),
                      0x30, static_cast<uint8_t>(der[3] - 2),
                      0x06, 0x05,
                      0x2B, 0x81,
                      0x04, 0x01,
                      0x0C};
  for (size_t i = 13; i < der.size(); ++i) ecdh.push_back(der[i]);
  auto converted = convertEcdhToEcPub(ecdh);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, der);
  auto key = PublicECDHKeyFromDER(ecdh);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->IsP256());

  auto rsa = GenerateRSAKey(2048);
  base::Bytes rsa_der = *KeyToDER(*rsa->Public());
  auto not_ec = convertEcdhToEcPub(rsa_der);  // its algorithm parameters are NULL, not a curve
  ASSERT_FALSE(not_ec);
  EXPECT_EQ(not_ec.error().text(), "invalid DER: expected OBJECT IDENTIFIERs");
  EXPECT_EQ(convertEcdhToEcPub({0x30}).error().text(), "invalid DER: data truncated");
  base::Bytes unchanged = der;
  unchanged.push_back(0xFF);  // bytes after the record are ignored here
  EXPECT_EQ(*convertEcdhToEcPub(unchanged), unchanged);
}

TEST(Crypto, SharedSecretDropsLeadingZeros) {
  auto a = GenerateKey();
  ASSERT_TRUE(a);
  bool short_seen = false;
  for (int i = 0; i < 5000 && !short_seen; ++i) {
    auto b = GenerateKey();
    ASSERT_TRUE(b);
    auto s1 = DeriveSharedSecret(a->Private, b->Public);
    auto s2 = DeriveSharedSecret(b->Private, a->Public);
    ASSERT_TRUE(s1);
    ASSERT_EQ(*s1, *s2);
    ASSERT_FALSE(s1->empty());
    EXPECT_NE((*s1)[0], 0);
    if (s1->size() < 32) short_seen = true;
  }
  EXPECT_TRUE(short_seen);
  auto rsa = GenerateRSAKey(2048);
  EXPECT_EQ(DeriveSharedSecret(*rsa, a->Public).error().text(), "Unsupported private key type RSA");
  EXPECT_EQ(DeriveSharedSecret(a->Private, *rsa->Public()).error().text(), "Unsupported public key type RSA");
}

TEST(Crypto, Pbkdf2KnownAnswer) {
  // RFC 7914 section 11: PBKDF2-HMAC-SHA256, password "passwd", salt "salt", 1 iteration.
  auto out = PBKDF2SHA256(base::as_bytes("passwd"), base::as_bytes("salt"), 1, 16);
  EXPECT_EQ(base::hex_encode(out), "55ac046e56e3089fec1691c22544b605");
}

}  // namespace
}  // namespace agentcore::util::crypto
