/*
 * Builds a set of test certificates once per process and hands out a pointer to it. The root pair
 * is read from files named at build time, and the other pairs are issued in memory, parents before
 * the leaves they sign. Without a usable root the result is null, which callers must check, while
 * a failed issue ends the process.
 */
#include "signer/test_pki.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace signer::testing {
namespace {

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

KeyAndCertificate must(base::Result<KeyAndCertificate> r) {
  if (!r) std::abort();
  return std::move(*r);
}

std::unique_ptr<TestPKI> make() {
  std::string_view key_path = ZORURUD_DEV_ROOT_KEY;
  if (key_path.empty()) return nullptr;
  auto cert = readFile(ZORURUD_DEV_ROOT_CERT);
  auto key = readFile(std::string(key_path));
  if (!cert || !key) return nullptr;
  auto pki = std::make_unique<TestPKI>();
  pki->root = {*key, *cert};
  const auto& r = pki->root;
  // The issuer must already be filled in, since its certificate and key are both read here.
  auto issue = [](CertificateRequest req, const KeyAndCertificate& by) {
    return must(issueCertificate(req, by.cert_pem, by.key_pem));
  };
  pki->intermediate = issue({.common_name = "Zorurud Test Intermediate", .ca = true}, r);
  pki->signer = issue({.common_name = "Zorurud Test Signer"}, pki->intermediate);
  pki->direct_signer = issue({.common_name = "Zorurud Test Direct Signer"}, r);
  pki->non_ca_intermediate = issue({.common_name = "Zorurud Test Non-CA Intermediate", .ca = false}, r);
  pki->signer_under_non_ca = issue({.common_name = "Zorurud Test Signer Under Non-CA"}, pki->non_ca_intermediate);
  // Both ends lie in the past: valid from 48 hours ago until 24 hours ago.
  int64_t now = now_unix();
  pki->expired_signer =
      issue({.common_name = "Zorurud Test Expired Signer", .not_before = now - 2 * 86400, .not_after = now - 86400}, r);
  pki->wrong_host = issue({.common_name = "wrong.example", .dns_names = {"wrong.example"}}, r);
  pki->ec_signer = issue({.common_name = "Zorurud Test EC Signer", .ec_key = true}, r);
  // Empty issuer texts make it self-signed, so no chain links it to root.
  pki->stranger_root = must(issueCertificate({.common_name = "Zorurud Stranger Root", .ca = true}, "", ""));
  return pki;
}

}  // namespace

const TestPKI* testPKI() {
  // A null result is kept as well, so later calls don't try the files again.
  static const std::unique_ptr<TestPKI> pki = make();
  return pki.get();
}

}  // namespace signer::testing
