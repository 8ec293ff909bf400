/*
 * Checks the reading of deployment files, which hold a JSON configuration, the separator
 * "[ENDCONFIGURATION]", a PEM signature block and then any certificates. parseDeployment verifies
 * the chain and the signature and adds the built-in root at the end of the chain it returns.
 * verifyStoredDeployment repeats the verification from the text forms, base64 for the signature
 * and PEM for the chain, so the tests feed the parser's results into it. The files are built from
 * the test PKI, each with one chosen fault or variation.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "catalogue_support.h"
#include "launcher/catalogue/certificates.h"
#include "launcher/catalogue/deployment_file.h"

namespace launcher {

using catalogue::decodePEMBlocks;
using catalogue::encodeCertificateChain;
using catalogue::encodePEM;
using catalogue::parseDeployment;
using catalogue::verifyStoredDeployment;

namespace {

using testing::deploymentOf;
using testing::regularConfig;

// Only the first block is used; text without a PEM block gives an empty string.
std::string der_of(const std::string& pem) {
  auto blocks = decodePEMBlocks(pem);
  return blocks.empty() ? std::string() : blocks[0].bytes;
}

TEST(DeploymentFile, ChainRules) {
  CATALOGUE_REQUIRE_PKI();
  std::string config = regularConfig("dep");
  const auto& root = pki.root.cert_pem;
  // Certificates go from the signer up, each issued by the next, and the built-in root closes the
  // chain. The length counts that root: no certificates give 1, signer and intermediate 2 + 1 = 3,
  // and a file that brings the root itself has it twice and gives 4. An expired certificate or one
  // for another host is accepted, so neither dates nor host names decide here. An issuer must be a
  // CA, even when its own certificate is genuine.
  struct Case {
    const char* what;
    const signer::KeyAndCertificate* by;
    std::string chain;
    std::string error;  // "" accepted; "*" any error
    size_t chain_length = 0;
  } cases[] = {
      {"root key, no certificates", &pki.root, "", "", 1},
      {"signer and intermediate", &pki.signer, pki.signer.cert_pem + pki.intermediate.cert_pem, "", 3},
      {"signer, intermediate and root from the file", &pki.signer,
       pki.signer.cert_pem + pki.intermediate.cert_pem + root, "", 4},
      {"signer issued by the root", &pki.direct_signer, pki.direct_signer.cert_pem, "", 2},
      {"expired signer", &pki.expired_signer, pki.expired_signer.cert_pem, "", 2},
      {"leaf for another host", &pki.wrong_host, pki.wrong_host.cert_pem, "", 2},
      {"intermediate without CA", &pki.signer_under_non_ca,
       pki.signer_under_non_ca.cert_pem + pki.non_ca_intermediate.cert_pem,
       "x509: invalid signature: parent certificate cannot sign this kind of certificate"},
      {"leaf used as issuer", &pki.signer, pki.signer.cert_pem + pki.direct_signer.cert_pem,
       "x509: invalid signature: parent certificate cannot sign this kind of certificate"},
      {"intermediate left out", &pki.signer, pki.signer.cert_pem, "*"},
      {"chain of an unrelated root", &pki.stranger_root, pki.stranger_root.cert_pem, "*"},
      {"signature by a key outside the chain", &pki.direct_signer, pki.signer.cert_pem + pki.intermediate.cert_pem,
       "crypto/rsa: verification error"},
      {"root's certificate, another key", &pki.direct_signer, "", "crypto/rsa: verification error"},
  };
  for (const auto& c : cases) {
    auto parsed = parseDeployment(deploymentOf(config, *c.by, c.chain));
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().text();
      // The configuration must come back byte for byte, because the signature is checked against
      // these exact bytes again later.
      EXPECT_EQ(parsed->configuration, config) << c.what;
      EXPECT_EQ(parsed->certificateChain.size(), c.chain_length) << c.what;
      // Whatever the file brought along, the last certificate must be the built-in root.
      EXPECT_EQ(parsed->certificateChain.back().der, der_of(root)) << c.what;
      // What parsing accepts must also pass the later check after its conversion to text, or a
      // stored deployment would become unusable.
      EXPECT_TRUE(verifyStoredDeployment(parsed->configuration, base::base64_encode(parsed->signature),
                                         encodeCertificateChain(parsed->certificateChain)))
          << c.what;
    } else {
      ASSERT_FALSE(parsed) << c.what;
      if (c.error != "*") {
        EXPECT_EQ(parsed.error().text(), c.error) << c.what;
      }
    }
  }
}

TEST(DeploymentFile, NonRSASignerIsRefused) {
  CATALOGUE_REQUIRE_PKI();
  // The EC key cannot make the RSA signature; sign with the root key and
  // claim the EC certificate as the signer.
  std::string config = regularConfig("dep");
  std::string file = deploymentOf(config, pki.root, pki.ec_signer.cert_pem);
  auto parsed = parseDeployment(file);
  ASSERT_FALSE(parsed);
  // The error names the key type, so the signer is refused for its key and not for a signature
  // that fails to match.
  EXPECT_EQ(parsed.error().text(), "x509: signer key is not an RSA key");
}

TEST(DeploymentFile, LayoutAndConfigurationRules) {
  CATALOGUE_REQUIRE_PKI();
  std::string chain = pki.signer.cert_pem + pki.intermediate.cert_pem;
  std::string good = deploymentOf(regularConfig("dep"), pki.signer, chain);
  // The separator has 18 characters, so the cases cut at sep to keep the configuration and at sep
  // + 18 to keep what follows.
  auto sep = good.find("[ENDCONFIGURATION]");

  // The array, the broken JSON and the text in a number field are all signed correctly, so only
  // their content can cause the refusal. The separator must appear exactly once and in upper case.
  // A line break put before it becomes part of the configuration and breaks the signature. The
  // garbage certificate follows a complete chain, so even a block that is not needed must parse.
  struct Case {
    const char* what;
    std::string file;
    std::string error;
  } cases[] = {
      {"no separator", good.substr(0, sep) + good.substr(sep + 18), "bad-launch-configuration"},
      {"separator twice", good + "[ENDCONFIGURATION]", "bad-launch-configuration"},
      {"separator in lower case", good.substr(0, sep) + "[endconfiguration]" + good.substr(sep + 18),
       "bad-launch-configuration"},
      {"array", deploymentOf("[1,2]", pki.signer, chain), "bad-launch-configuration"},
      {"not JSON", deploymentOf("{nope", pki.signer, chain), "bad-launch-configuration"},
      {"text where a number belongs", deploymentOf(R"({"purgeKeyTimeout":"5"})", pki.signer, chain),
       "bad-launch-configuration"},
      {"something after the object", deploymentOf(R"({"a":1} x)", pki.signer, chain), "bad-launch-configuration"},
      {"no PEM after the separator", good.substr(0, sep + 18) + "\nno blocks here\n", "bad-deployment-signature-pem"},
      {"line break added after signing", good.substr(0, sep) + "\n" + good.substr(sep), "crypto/rsa: verification error"},
      {"certificate that does not parse",
       good + encodePEM("CERTIFICATE", "garbage"), "*"},
  };
  for (const auto& c : cases) {
    auto parsed = parseDeployment(c.file);
    ASSERT_FALSE(parsed) << c.what;
    // The exact text for the garbage certificate is left open; only the "x509: " prefix is
    // required.
    if (c.error != "*") {
      EXPECT_EQ(parsed.error().text(), c.error) << c.what;
    } else {
      EXPECT_TRUE(parsed.error().text().starts_with("x509: ")) << c.what << ": " << parsed.error().text();
    }
  }

  // A signature block followed by text without further blocks: the root must have signed.
  std::string lone = deploymentOf(R"({"deploymentName":"x"})", pki.root, "") + "some trailing words\n";
  // Words after the signature block are not a certificate, so the chain is the root alone, with
  // length 1.
  auto ok = parseDeployment(lone);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->certificateChain.size(), 1u);
  EXPECT_EQ(ok->configuration, R"({"deploymentName":"x"})");
}

TEST(DeploymentFile, StoredChainIsVerifiedAgain) {
  CATALOGUE_REQUIRE_PKI();
  std::string config = regularConfig("dep");
  auto parsed = parseDeployment(deploymentOf(config, pki.signer,
                                             pki.signer.cert_pem + pki.intermediate.cert_pem + pki.root.cert_pem));
  ASSERT_TRUE(parsed);
  std::string sig = base::base64_encode(parsed->signature);
  // The file already holds signer, intermediate and root, and parsing adds the built-in root,
  // which makes four certificates. The doubled root must still verify, since it is its own issuer.
  std::string chain = encodeCertificateChain(parsed->certificateChain);  // ends with the root twice
  EXPECT_TRUE(verifyStoredDeployment(config, sig, chain));

  std::string changed = config;
  // Overwriting one byte keeps the length the same, so only the signature check can notice the
  // change.
  changed[5] = 'X';
  auto bad = verifyStoredDeployment(changed, sig, chain);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "crypto/rsa: verification error");

  // "***" is not base64. The prefix shows which stored part was unreadable, as opposed to one that
  // decodes but does not match.
  auto bad_sig = verifyStoredDeployment(config, "***", chain);
  ASSERT_FALSE(bad_sig);
  EXPECT_TRUE(bad_sig.error().text().starts_with("decoding the signature: ")) << bad_sig.error().text();

  // The PEM block itself can be read, but its content is not a certificate, so the failure is
  // reported for the chain and not for the signature.
  auto bad_chain = verifyStoredDeployment(config, sig, encodePEM("CERTIFICATE", "junk"));
  ASSERT_FALSE(bad_chain);
  EXPECT_TRUE(bad_chain.error().text().starts_with("parsing the certificate chain: ")) << bad_chain.error().text();
}

}  // namespace
}  // namespace launcher
