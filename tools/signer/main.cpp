// zorurud-signer: makes signed application bundles and deployment files,
// and issues signer certificates below a root or intermediate.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "signer/signing.h"

namespace {

constexpr const char* kUsage =
    R"(usage:
  zorurud-signer bundle -key ROOT.key -name NAME -version 1.2.3[-TAG] (-dir FOLDER | -zip FILE.zip) -out FILE.szip
  zorurud-signer deployment -key SIGNER.key [-chain CHAIN.pem] -config CONFIG.json -out FILE
  zorurud-signer issue -issuer-cert ISSUER.pem -issuer-key ISSUER.key -cn NAME [-ca] -out-cert CERT.pem -out-key KEY.pem

bundle      signs the folder's files (or a ZIP archive) with the root key.
deployment  signs a launch configuration; CHAIN.pem holds the signer's certificate
            first, then each issuer up to (not including) the root; leave it out
            when the root key signs.
issue       makes a key and a certificate signed by the issuer; -ca makes an
            intermediate that may sign further certificates.
)";

// Returns 1 so that a command can report and leave in one statement; main passes that value on as
// the exit status.
int fail(const std::string& text) {
  std::fprintf(stderr, "zorurud-signer: %s\n", text.c_str());
  return 1;
}

// An absent option reads as an empty string, so an option given as "" counts as missing in need
// and in the -dir, -zip and -chain checks. Flags are kept apart because they carry no value.
struct Args {
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::string get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  }
};

// Starts at 2 because argv[1] is the command. Names in flag_names stand alone; any other name
// takes the next argument as its value, so "-key a.pem -ca" gives values["key"] = "a.pem" and
// flags["ca"] = true. On false, error holds the reason without the usage text, which main adds.
bool parse(int argc, char** argv, const std::vector<std::string>& flag_names, Args& out, std::string& error) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') {
      error = "unexpected argument " + a;
      return false;
    }
    // One dash or two are accepted: -key and --key are both stored under "key".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    bool is_flag = false;
    for (const auto& f : flag_names) is_flag = is_flag || f == name;
    if (is_flag) {
      out.flags[name] = true;
      continue;
    }
    if (i + 1 >= argc) {
      error = "missing value after " + a;
      return false;
    }
    // The value is taken as it stands, even if it begins with a dash, and a repeated option keeps
    // its last value.
    out.values[name] = argv[++i];
  }
  return true;
}

// Reports the first missing option and returns fail's 1, or 0 when all are present, so callers
// pass a non-zero result straight up.
int need(const Args& args, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (args.get(n).empty()) return fail(std::string("missing -") + n + "\n" + kUsage);
  return 0;
}

int bundle(const Args& args) {
  if (int rc = need(args, {"key", "name", "version", "out"})) return rc;
  auto key = signer::readFile(args.get("key"));
  if (!key) return fail(key.error().text());
  base::Result<std::string> archive;
  // -dir wins when both are given; the ZIP file is then not read.
  if (!args.get("dir").empty()) archive = signer::zipFolder(args.get("dir"));
  else if (!args.get("zip").empty()) archive = signer::readFile(args.get("zip"));
  else return fail(std::string("give -dir or -zip\n") + kUsage);
  if (!archive) return fail(archive.error().text());
  auto out = signer::makeBundle(*key, args.get("name"), args.get("version"), *archive);
  if (!out) return fail(out.error().text());
  if (auto st = signer::writeFile(args.get("out"), *out); !st) return fail(st.error().text());
  return 0;
}

int deployment(const Args& args) {
  if (int rc = need(args, {"key", "config", "out"})) return rc;
  auto key = signer::readFile(args.get("key"));
  if (!key) return fail(key.error().text());
  auto config = signer::readFile(args.get("config"));
  if (!config) return fail(config.error().text());
  // Stays empty when -chain is left out, and then nothing follows the signature block in the
  // output.
  std::string chain;
  if (!args.get("chain").empty()) {
    auto c = signer::readFile(args.get("chain"));
    if (!c) return fail(c.error().text());
    chain = *c;
  }
  auto out = signer::makeDeploymentFile(*key, *config, chain);
  if (!out) return fail(out.error().text());
  if (auto st = signer::writeFile(args.get("out"), *out); !st) return fail(st.error().text());
  return 0;
}

int issue(const Args& args) {
  if (int rc = need(args, {"issuer-cert", "issuer-key", "cn", "out-cert", "out-key"})) return rc;
  auto cert = signer::readFile(args.get("issuer-cert"));
  if (!cert) return fail(cert.error().text());
  auto key = signer::readFile(args.get("issuer-key"));
  if (!key) return fail(key.error().text());
  signer::CertificateRequest req;
  req.common_name = args.get("cn");
  req.ca = args.flags.count("ca") > 0;
  auto made = signer::issueCertificate(req, *cert, *key);
  if (!made) return fail(made.error().text());
  // The last argument asks writeFile for mode 0600, because this PEM holds the private key
  // unencrypted.
  if (auto st = signer::writeFile(args.get("out-key"), made->key_pem, true); !st) return fail(st.error().text());
  if (auto st = signer::writeFile(args.get("out-cert"), made->cert_pem); !st) return fail(st.error().text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail(kUsage);
  std::string cmd = argv[1];
  Args args;
  std::string error;
  // Options are parsed before the command is looked at, so a bad option is reported ahead of an
  // unknown command.
  if (!parse(argc, argv, {"ca"}, args, error)) return fail(error + "\n" + kUsage);
  if (cmd == "bundle") return bundle(args);
  if (cmd == "deployment") return deployment(args);
  if (cmd == "issue") return issue(args);
  return fail(kUsage);
}
