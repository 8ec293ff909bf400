// Signing of application bundles and deployment files, and the keys and
// certificates a signer uses. Keys and certificates are PEM texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace signer {

// RSASSA-PKCS1-v1_5 with SHA-256 of data with an RSA private key.
base::Result<std::string> signPKCS1v15(std::string_view key_pem, std::string_view data);

// "NAME_MAJ_MIN_PAT[_TAG]" padded with spaces to 256 bytes.
base::Result<std::string> bundleHeader(std::string_view name, std::string_view version);

// header + signature of archive by the root key + archive. version is
// "1.2.3" or "1.2.3-tag".
base::Result<std::string> makeBundle(std::string_view root_key_pem, std::string_view name, std::string_view version,
                                     std::string_view archive);

// configuration + "[ENDCONFIGURATION]\n" + the signature block + chain_pem
// (the signer's certificate first, then its issuers; may be empty when
// the root key signs).
base::Result<std::string> makeDeploymentFile(std::string_view key_pem, std::string_view configuration,
                                             std::string_view chain_pem);

// The archive of every file below folder (names relative, '/'-separated,
// sorted), each with its modification time.
base::Result<std::string> zipFolder(const std::string& folder);

struct CertificateRequest {
  std::string common_name;
  std::vector<std::string> dns_names;
  bool ca = false;                 // basic constraints CA and key usage for certificate signing
  bool basic_constraints = true;   // false: no basic constraints extension at all
  bool key_usage = true;           // false: no key usage extension
  int64_t not_before = 0;          // UNIX seconds; 0: an hour ago
  int64_t not_after = 0;           // UNIX seconds; 0: ten years on
  bool ec_key = false;             // a P-256 key instead of RSA-2048
  bool sha1 = false;               // sign with SHA-1 instead of SHA-256
};

struct KeyAndCertificate {
  std::string key_pem;
  std::string cert_pem;
};

// A new key and a certificate for it signed by the issuer (itself when
// issuer_key_pem is empty: a self-signed root).
base::Result<KeyAndCertificate> issueCertificate(const CertificateRequest& request, std::string_view issuer_cert_pem,
                                                 std::string_view issuer_key_pem);

base::Result<std::string> readFile(const std::string& path);
base::Status writeFile(const std::string& path, std::string_view data, bool private_file = false);

}  // namespace signer
