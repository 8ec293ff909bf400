// The deployment file: the launch configuration JSON exactly as signed,
// the separator "[ENDCONFIGURATION]" (exactly once), then PEM blocks: the
// signature (RSASSA-PKCS1-v1_5, SHA-256, over the configuration bytes) and
// the signer's certificate followed by its issuers. The root certificate
// is always appended after the file's chain.
//
// All functions work on their arguments and the built-in root only; they
// may run on any thread at the same time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/catalogue/certificates.h"

namespace launcher::catalogue {

inline constexpr std::string_view kConfigurationSeparator = "[ENDCONFIGURATION]";
// The most bytes of a deployment file the import takes. It is parsed and
// stored whole, so it is read into memory.
inline constexpr size_t kMaxDeploymentFileBytes = 16 << 20;
inline constexpr std::string_view kBadLaunchConfiguration = "bad-launch-configuration";
inline constexpr std::string_view kBadDeploymentSignaturePEM = "bad-deployment-signature-pem";

struct deploymentContent {
  std::string configuration;                  // the section as it stood in the file
  std::string signature;                      // content of the first PEM block
  std::vector<Certificate> certificateChain;  // the file's certificates, then the root
};

// Splits, decodes and verifies a deployment file. Errors:
// "bad-launch-configuration" (separator not exactly once, configuration not
// an object fitting LaunchConfig; the decoder's error is logged first),
// "bad-deployment-signature-pem" (no PEM block after the separator), the
// certificate parser's error, or the verification's error.
base::Result<deploymentContent> parseDeployment(std::string_view file);

// Appends the root to a copy of chain, checks that its first certificate's
// key signed configuration and that each certificate was signed by the
// next; returns the copy.
base::Result<std::vector<Certificate>> verifyDeploymentSignature(std::string_view configuration,
                                                                 std::string_view signature,
                                                                 const std::vector<Certificate>& chain);

// Verifies a stored deployment: the signature in standard base64 and the
// chain as PEM blocks; copies of the root at the chain's end are removed
// before verifyDeploymentSignature appends it again.
base::Status verifyStoredDeployment(std::string_view configuration, std::string_view signature_base64,
                                    std::string_view chain_pem);

// The chain as PEM blocks of type "CERTIFICATE", in order, concatenated.
std::string encodeCertificateChain(const std::vector<Certificate>& chain);

}  // namespace launcher::catalogue
