/*
 * Splits a deployment file into configuration, signature and certificates, and accepts it only
 * when an unbroken line of signatures leads from the configuration to the built-in root.
 * parseDeployment does this for a new file and verifyStoredDeployment for the encoded values of a
 * stored record. Both end in verifyDeploymentSignature, which appends the root itself, so callers
 * pass the chain without it.
 */
#include "launcher/catalogue/deployment_file.h"

#include "base/encoding.h"
#include "base/json_record.h"
#include "base/log.h"
#include "types/launch_config.h"

namespace launcher::catalogue {
namespace {

using base::code_error;

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// or the search would never advance.
size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

base::Result<deploymentContent> parseDeployment(std::string_view file) {
  // A second separator, even one inside a JSON string, is refused, so there is only one way to
  // divide the file.
  if (count_of(file, kConfigurationSeparator) != 1) return base::fail(code_error(kBadLaunchConfiguration));
  size_t at = file.find(kConfigurationSeparator);
  std::string_view configuration = file.substr(0, at);
  std::string_view rest = file.substr(at + kConfigurationSeparator.size());

  // The decoded value is used only to prove that the text fits. The signature covers the original
  // bytes, so those are passed on and not a re-encoded form.
  types::LaunchConfig decoded;
  auto value = base::json::parse(configuration);
  base::Status st = value ? base::json::decode(*value, decoded) : base::Status(base::fail(value.error()));
  if (!st) {
    base::log::write(st.error().text());
    return base::fail(code_error(kBadLaunchConfiguration));
  }

  auto blocks = decodePEMBlocks(rest);
  if (blocks.empty()) return base::fail(code_error(kBadDeploymentSignaturePEM));
  std::vector<Certificate> chain;
  // Block 0 is the signature, so the certificates start at 1. With no further block the chain is
  // empty and the root itself must have signed.
  for (size_t i = 1; i < blocks.size(); ++i) {
    TRY_ASSIGN(Certificate c, parseCertificate(blocks[i].bytes));
    chain.push_back(std::move(c));
  }
  TRY_ASSIGN(auto verified, verifyDeploymentSignature(configuration, blocks[0].bytes, chain));
  return deploymentContent{std::string(configuration), std::move(blocks[0].bytes), std::move(verified)};
}

base::Result<std::vector<Certificate>> verifyDeploymentSignature(std::string_view configuration,
                                                                 std::string_view signature,
                                                                 const std::vector<Certificate>& chain) {
  std::vector<Certificate> full = chain;
  TRY_ASSIGN(Certificate root, masterCertificate());
  full.push_back(std::move(root));
  TRY(verifyPKCS1v15(full.front(), configuration, signature));
  // For a chain of A and B the list is A, B, root: A is checked against B and B against the root.
  // The root has no successor and is not checked.
  for (size_t i = 0; i + 1 < full.size(); ++i) TRY(checkSignatureFrom(full[i], full[i + 1]));
  return full;
}

base::Status verifyStoredDeployment(std::string_view configuration, std::string_view signature_base64,
                                    std::string_view chain_pem) {
  auto signature = base::base64_decode(signature_base64);
  if (!signature) return base::fail(base::Error::wrap("decoding the signature", signature.error()));
  std::vector<Certificate> chain;
  for (const auto& block : decodePEMBlocks(chain_pem)) {
    auto c = parseCertificate(block.bytes);
    if (!c) return base::fail(base::Error::wrap("parsing the certificate chain", c.error()));
    chain.push_back(std::move(*c));
  }
  // A stored chain may already end with the root, as parseDeployment returns it. Left in place,
  // the root would stand twice and be checked as its own issuer.
  TRY_ASSIGN(Certificate root, masterCertificate());
  while (!chain.empty() && chain.back() == root) chain.pop_back();
  TRY(verifyDeploymentSignature(configuration, base::as_text(*signature), chain));
  return {};
}

std::string encodeCertificateChain(const std::vector<Certificate>& chain) {
  std::string out;
  for (const auto& c : chain) out += encodePEM("CERTIFICATE", c.der);
  return out;
}

}  // namespace launcher::catalogue
