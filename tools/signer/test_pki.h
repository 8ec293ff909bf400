// The test PKI, made once per process under the build's development root:
// intermediates with and without CA, signers below them, an expired signer,
// a leaf for another host, an EC signer and an unrelated root.
#pragma once

#include <string>

#include "signer/signing.h"

namespace signer::testing {

struct TestPKI {
  KeyAndCertificate root;                 // the root built into the program
  KeyAndCertificate intermediate;         // CA, signed by root
  KeyAndCertificate signer;               // leaf signed by intermediate
  KeyAndCertificate direct_signer;        // leaf signed by root
  KeyAndCertificate non_ca_intermediate;  // basic constraints without CA, signed by root
  KeyAndCertificate signer_under_non_ca;  // leaf signed by non_ca_intermediate
  KeyAndCertificate expired_signer;       // leaf signed by root, expired yesterday
  KeyAndCertificate wrong_host;           // leaf for "wrong.example", signed by root
  KeyAndCertificate ec_signer;            // P-256 leaf signed by root
  KeyAndCertificate stranger_root;        // self-signed, unrelated to root
};

// Null when the build knows no private key for its root (a platform root
// given without ZORURUD_ROOT_KEY); tests that sign skip then.
const TestPKI* testPKI();

}  // namespace signer::testing
