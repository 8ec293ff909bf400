// Signed fixtures and log capture for the catalogue tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "signer/signing.h"
#include "signer/test_pki.h"
#include "signer/zip_writer.h"

namespace launcher::testing {

// Tests that sign need the development root's key.
#define CATALOGUE_REQUIRE_PKI()                                                        \
  if (!::signer::testing::testPKI()) GTEST_SKIP() << "the build's root has no key"; \
  const auto& pki = *::signer::testing::testPKI()

inline std::string zipOf(const std::vector<signer::ZipItem>& items) {
  auto z = signer::zipFiles(items);
  EXPECT_TRUE(z) << z.error().text();
  return z ? *z : std::string();
}

inline std::vector<signer::ZipItem> simpleApp() {
  auto [date, time] = signer::dosDateTime(1709816400);  // 2024-03-07 13:00 UTC
  return {{.name = "index.html", .data = "<html>app</html>", .dos_date = date, .dos_time = time},
          {.name = "main.js", .data = "console.log(1)", .dos_date = date, .dos_time = time}};
}

// A bundle signed with the root key: "NAME_..." header, signature, archive.
inline std::string bundleOf(std::string_view name, std::string_view version, const std::string& archive) {
  auto b = signer::makeBundle(signer::testing::testPKI()->root.key_pem, name, version, archive);
  EXPECT_TRUE(b) << b.error().text();
  return b ? *b : std::string();
}

// Header and archive with a signature by the root key, for a header the
// signer would refuse to write.
inline std::string bundleWithHeader(std::string header, const std::string& archive) {
  header.resize(256, ' ');
  auto sig = signer::signPKCS1v15(signer::testing::testPKI()->root.key_pem, archive);
  EXPECT_TRUE(sig);
  return header + (sig ? *sig : std::string(256, '\0')) + archive;
}

inline std::string deploymentOf(std::string_view config, const signer::KeyAndCertificate& by,
                                std::string_view chain_pem) {
  auto d = signer::makeDeploymentFile(by.key_pem, config, chain_pem);
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : std::string();
}

inline std::string regularConfig(std::string_view name, std::string_view extra = "") {
  return std::string(R"({"applicationName":"app","deploymentName":")") + std::string(name) +
         R"(","logoAddress":"https://logo.example/l.png","baseURL":"https://backend.example:8443",)"
         R"("updateRepo":"https://Repo.Example:444/x","releases":["stable","beta"])" +
         std::string(extra) + "}\n";
}

// Collects the launcher log's lines (without their time stamps) while alive.
class LogCapture {
 public:
  LogCapture() { base::log::capture(&LogCapture::sink, this); }
  ~LogCapture() { base::log::capture(nullptr, nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void sink(std::string_view line, void* self) {
    auto* me = static_cast<LogCapture*>(self);
    std::lock_guard lock(me->mu_);
    std::string_view text = line.size() > 20 ? line.substr(20) : line;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    me->lines_.emplace_back(text);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace launcher::testing
