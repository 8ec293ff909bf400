// X.509 certificates, PEM blocks and the signature checks that anchor
// bundles and deployment files in the root certificate built into the
// program (a setting of the build, see cmake/RootCert.cmake).
//
// All functions work on their arguments and the built-in text only; they
// may run on any thread at the same time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace launcher::catalogue {

// The root certificate's PEM text as the build embedded it.
std::string_view builtInRootPEM();

// A certificate known to parse; kept as its DER bytes.
struct Certificate {
  std::string der;
  bool operator==(const Certificate&) const = default;
};

// Parses DER; the parser's error otherwise.
base::Result<Certificate> parseCertificate(std::string_view der);

// The parsed root certificate, decoded from the built-in PEM at every call.
base::Result<Certificate> masterCertificate();

// The start-up check of a root certificate text: fails with "error
// malformed Quillon Labs public key (bad PEM)" when it holds no PEM block
// and "error parsing Quillon Labs certificate: %v" when the block does not
// parse. The program logs the text and ends with status 1.
base::Status checkRootCertificatePEM(std::string_view pem);
inline base::Status checkBuiltInRootCertificate() { return checkRootCertificatePEM(builtInRootPEM()); }

struct PemBlock {
  std::string type;   // the word after BEGIN
  std::string bytes;  // decoded content
};
// Every PEM block of text in order; text between blocks is ignored.
std::vector<PemBlock> decodePEMBlocks(std::string_view text);
// One block, base64 in lines of 64 characters, ending with a line break.
std::string encodePEM(std::string_view type, std::string_view bytes);

// RSASSA-PKCS1-v1_5 with SHA-256 over data, checked with the certificate's
// public key, which must be RSA.
base::Status verifyPKCS1v15(const Certificate& signer, std::string_view data, std::string_view signature);
// The same over data read in pieces until read gives 0; a failure of read
// is returned as it is.
base::Status verifyPKCS1v15(const Certificate& signer, const base::ReadFunction& read, std::string_view signature);

// Whether issuer signed child: issuer may sign certificates (a version 3
// certificate needs basic constraints with CA; any basic constraints need
// CA; key usage, when present, must include certificate signing), its key
// type is known, and child's signature over its to-be-signed part verifies
// under child's algorithm; MD5 and SHA-1 are refused. Validity dates,
// names and path lengths are not looked at.
base::Status checkSignatureFrom(const Certificate& child, const Certificate& issuer);

}  // namespace launcher::catalogue
