// Deployment import: the split at the separator, the configuration decoded
// as launch settings, the PEM blocks, the certificate chain and the
// signature, then what the catalogue does with an accepted file (its kind,
// its record, the stored form verified again).
//
// Input: one mode byte, then the data. Mode 0: a whole deployment file as
// given. 1: a configuration the target signs with the development root.
// 2: a configuration signed by a signer below an intermediate, the chain
// in the file. 3: the stored form, configuration, base64 signature and
// chain PEM separated by NUL bytes.
#include <string>

#include "base/encoding.h"
#include "base/json_record.h"
#include "fuzz_input.h"
#include "launcher/catalogue/catalogue_records.h"
#include "launcher/catalogue/deployment_file.h"
#include "signer/test_pki.h"

namespace {

const signer::testing::TestPKI& pki() {
  static const signer::testing::TestPKI* p = signer::testing::testPKI();
  return *p;
}

std::string make_file(uint8_t mode, std::string_view rest) {
  if (mode == 1) {
    auto f = signer::makeDeploymentFile(pki().root.key_pem, rest, "");
    return f ? *f : std::string();
  }
  auto f = signer::makeDeploymentFile(pki().signer.key_pem, rest, pki().signer.cert_pem + pki().intermediate.cert_pem);
  return f ? *f : std::string();
}

}  // namespace

// The test PKI takes seconds to make: once, before the first input's clock.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  (void)signer::testing::testPKI();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !signer::testing::testPKI()) return 0;
  const uint8_t mode = data[0] % 4;
  std::string_view rest = fuzz::text_of(data + 1, size - 1);

  if (mode == 3) {
    auto parts = fuzz::split(rest, std::string_view("\0", 1), 3);
    while (parts.size() < 3) parts.emplace_back();
    (void)launcher::catalogue::verifyStoredDeployment(parts[0], parts[1], parts[2]);
    return 0;
  }
  std::string file = mode == 0 ? std::string(rest) : make_file(mode, rest);
  auto content = launcher::catalogue::parseDeployment(file);
  if (!content) return 0;

  auto enclave = launcher::catalogue::isEnclaveConfiguration(content->configuration);
  if (auto value = base::json::parse(content->configuration)) {
    launcher::catalogue::DeploymentRecord record;
    if (base::json::decode(*value, record)) (void)base::json::write(launcher::catalogue::json_encode(record));
  }
  std::string chain = launcher::catalogue::encodeCertificateChain(content->certificateChain);
  (void)launcher::catalogue::verifyStoredDeployment(content->configuration, base::base64_encode(content->signature),
                                                    chain);
  (void)enclave;
  return 0;
}
