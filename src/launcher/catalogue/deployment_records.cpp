// Deployment records: the signed configuration as it came in the file,
// with its signature and chain, and the values listed from it.
#include <chrono>

#include "base/encoding.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/catalogue/deployment_file.h"
#include "launcher/catalogue/meta_cache.h"

namespace launcher::catalogue {
namespace {

using base::Error;
using base::Result;
using base::Status;

using base::code_error;

// A missing list and an empty one both become empty text, so the column no longer tells them
// apart. The queries split at commas again, so an entry must not contain one.
std::string joined(const std::optional<std::vector<std::string>>& list) {
  return list ? base::join(*list, ",") : std::string();
}

template <class T>
Status decode_config(std::string_view text, T& out) {
  auto value = base::json::parse(text);
  if (!value) return base::fail(value.error());
  return base::json::decode(*value, out);
}

}  // namespace

base::json::Value json_encode(const DeploymentRecord& r) {
  // Only the held alternative is encoded, with no tag around it; json_decode tells the two kinds
  // apart by the "enclaves" member.
  return std::visit([](const auto& v) { return base::json::encode(v); }, r.value);
}

Status json_decode(const base::json::Value& j, DeploymentRecord& out) {
  if (base::json::find_ci(j, "enclaves")) {
    // Decoding goes into a local first, so a failure leaves out as it was.
    iEnclaveDeployment e;
    TRY(base::json::decode(j, e));
    out.value = std::move(e);
  } else {
    DeploymentInfo d;
    TRY(base::json::decode(j, d));
    out.value = std::move(d);
  }
  return {};
}

Result<bool> isEnclaveConfiguration(std::string_view configuration) {
  auto value = base::json::parse(configuration);
  if (!value) return base::fail(value.error());
  if (!value->is_object()) return base::fail(base::json::type_error(*value, "map[string]json.RawMessage", ""));
  auto it = value->find("enclaves");
  // A null member counts as absent, but an empty list does not: {"enclaves": []} is an enclave
  // configuration and {"enclaves": null} a regular one.
  return it != value->end() && !it->is_null();
}

// Both queries run under one hold of the mutex, so no change made under it can fall between them.
// Regular deployments come first, then enclave ones; if either query fails, no list is returned.
Result<std::vector<DeploymentRecord>> metaCache::getDeployments() const {
  base::MutexLock lock(*mutex);
  TRY_ASSIGN(auto regular, queryRegularDeployments());
  TRY_ASSIGN(auto enclave, queryEnclaveDeployments());
  std::vector<DeploymentRecord> out;
  for (auto& d : regular) out.push_back({std::move(d)});
  for (auto& e : enclave) out.push_back({std::move(e)});
  return out;
}

// Takes no lock itself: the caller must hold the mutex, as getDeployments does.
Result<std::vector<DeploymentInfo>> metaCache::queryRegularDeployments() const {
  auto rows = stmts->depQuery->query();
  if (!rows) return base::fail(Error::wrap("querying installed deployments", rows.error()));
  std::vector<DeploymentInfo> out;
  for (const auto& row : *rows) {
    // The columns are read by position, so a changed query must be caught here before the reads
    // below.
    if (row.columns.size() != 8)
      return base::fail(Error::wrap("reading an installed deployment", Error("unexpected column count")));
    DeploymentInfo d;
    d.Application = row.text(0);
    d.AppVersion = row.text(1);
    d.Name = row.text(2);
    d.LogoURL = row.text(3);
    d.UpdateRepo = row.text(4);
    // Undoes joined, which stored the list as one text with commas.
    d.Releases = base::split(row.text(5), ',');
    // A configuration that does not parse only leaves the address out: the
    // page still lists the row, so it can be removed.
    if (auto config = types::ParseLaunchConfig(row.text(6))) d.BackendURL = config->BaseURL;
    d.LastLaunched = row.integer(7);
    out.push_back(std::move(d));
  }
  return out;
}

// Like its regular counterpart, this relies on the caller holding the mutex.
Result<std::vector<iEnclaveDeployment>> metaCache::queryEnclaveDeployments() const {
  auto rows = stmts->encDepQuery->query();
  if (!rows) return base::fail(Error::wrap("querying installed enclave deployments", rows.error()));
  std::vector<iEnclaveDeployment> out;
  for (const auto& row : *rows) {
    if (row.columns.size() != 3)
      return base::fail(Error::wrap("reading an installed enclave deployment", Error("unexpected column count")));
    out.push_back({row.text(0), row.text(1), base::split(row.text(2), ',')});
  }
  return out;
}

// The caller must hold the mutex. "No rows" is an ordinary answer here; only other errors are
// passed on.
Result<bool> metaCache::deploymentExists(const std::string& name) const {
  auto row = stmts->depExists->query_row({name});
  if (row) return true;
  if (base::sqlite::is_no_rows(row.error())) return false;
  return base::fail(Error::wrap("looking the deployment up", row.error()));
}

// Stores a deployment without checking its signature, so the caller has to pass content that was
// already verified, such as parseDeployment's result. The configuration must be the exact signed
// text, because getDeploymentConfiguration verifies the stored copy against the signature; even
// changed white space would make that fail.
Result<metaCache::newDeploymentResult> metaCache::newDeployment(const std::string& configuration,
                                                                std::string_view signature,
                                                                const std::vector<Certificate>& chain) const {
  base::MutexLock lock(*mutex);
  // The signature is raw bytes and is kept as base64 text, the chain as PEM;
  // verifyStoredDeployment expects just these two forms.
  std::string csig = base::base64_encode(signature);
  std::string cert = encodeCertificateChain(chain);

  // Decides which kind of record is decoded and which insert statement runs. The decoder's message
  // goes to the log, while the caller gets only the code.
  auto enclave = isEnclaveConfiguration(configuration);
  if (!enclave) {
    base::log::printf("deployment configuration is not a JSON object: {}", enclave.error().text());
    return base::fail(code_error(kBadLaunchConfiguration));
  }
  if (!*enclave) {
    types::LaunchConfig config;
    if (auto st = decode_config(configuration, config); !st) {
      base::log::printf("error unmarshalling deployment configuration: {}", st.error().text());
      return base::fail(code_error(kBadLaunchConfiguration));
    }
    // Asked before the insert, since afterwards the name would always be found. The mutex held
    // since the start keeps the answer valid until the insert.
    TRY_ASSIGN(bool existed, deploymentExists(config.Deployment));
    // The values are bound by position and must keep the order of the statement's parameters.
    auto st = stmts->depInsert->exec({config.Application, config.Deployment, config.LogoURL, config.UpdateRepository,
                                      joined(config.AllowedReleases), configuration, csig, cert, nowUnix()});
    if (!st) return base::fail(Error::wrap("saving the deployment", st.error()));
    DeploymentInfo info;
    info.Application = config.Application;
    info.Name = config.Deployment;
    info.BackendURL = config.BaseURL;
    info.LogoURL = config.LogoURL;
    info.UpdateRepo = config.UpdateRepository;
    info.Releases = config.AllowedReleases;
    return newDeploymentResult{{std::move(info)}, existed};
  }

  iEnclaveDeployment config;
  if (auto st = decode_config(configuration, config); !st) {
    base::log::printf("error unmarshalling enclave deployment configuration: {}", st.error().text());
    return base::fail(code_error(kBadLaunchConfiguration));
  }
  // Enclave names are looked up with the same query as regular ones, again before the insert.
  TRY_ASSIGN(bool existed, deploymentExists(config.Name));
  auto st = stmts->encDepInsert->exec({config.Name, config.LogoURL, joined(config.Servers), configuration, csig, cert,
                                       nowUnix()});
  if (!st) return base::fail(Error::wrap("saving the enclave deployment", st.error()));
  return newDeploymentResult{{std::move(config)}, existed};
}

Status metaCache::deleteDeployment(const std::string& name) const {
  base::MutexLock lock(*mutex);
  auto done = stmts->depDelete->exec({name});
  if (!done) return base::fail(done.error());
  // Zero affected rows is the only sign that the name was unknown, because the statement itself
  // succeeds.
  if (done->rows_affected == 0) return base::fail(code_error(kDeploymentNotFound));
  return {};
}

// Returns nothing to the caller: a failed update is only logged, so it does not stop whatever the
// caller does next.
void metaCache::setLastLaunched(const std::string& name) const {
  base::MutexLock lock(*mutex);
  if (auto st = stmts->updateLastLaunched->exec({nowUnix(), name}); !st)
    base::log::printf("error setting last launched time of {}: {}", base::quote(name), st.error().text());
}

void metaCache::setUpdateURL(const std::string& name, const std::string& url) const {
  // An empty address means "no change"; it does not clear the stored one.
  if (url.empty()) return;
  base::MutexLock lock(*mutex);
  auto row = stmts->depFind->query_row({name});
  if (!row) {
    // An unknown name is passed over silently; only a real database error is logged.
    if (!base::sqlite::is_no_rows(row.error()))
      base::log::printf("error reading the update url of {}: {}", base::quote(name), row.error().text());
    return;
  }
  // Column 3 is the update repository, as in getDeployment. An unchanged address causes neither a
  // write nor a log line.
  if (row->text(3) == url) return;
  if (auto st = stmts->setUpdateUrl->exec({url, name}); !st) {
    base::log::printf("error setting the update url of {}: {}", base::quote(name), st.error().text());
    return;
  }
  base::log::printf("update url set for {} to {}", name, url);
}

// Collects each host once. Lower case makes Example.org and example.org one entry, so a lookup in
// the set has to use lower case as well.
Result<std::set<std::string>> metaCache::updateRepositoryHosts() const {
  base::MutexLock lock(*mutex);
  auto rows = database->query("SELECT updt FROM deps WHERE updt != '';");
  if (!rows) return base::fail(Error::wrap("querying the update repositories", rows.error()));
  std::set<std::string> hosts;
  for (const auto& row : *rows) {
    if (row.columns.size() != 1)
      return base::fail(Error::wrap("reading an update repository", Error("unexpected column count")));
    auto url = base::http::parse_url(row.text(0));
    // An address that does not parse or has no host is left out and does not fail the call.
    if (url && !url->host.empty()) hosts.insert(base::to_lower(url->host));
  }
  return hosts;
}

// Reads one record without its configuration, so BackendURL stays empty and LastLaunched stays 0;
// the address is available from deploymentBaseURL.
Result<DeploymentInfo> metaCache::getDeployment(const std::string& name) const {
  base::MutexLock lock(*mutex);
  auto row = stmts->depFind->query_row({name});
  if (!row) {
    if (base::sqlite::is_no_rows(row.error())) return base::fail(code_error(kDeploymentNotFound));
    return base::fail(Error::wrap("querying deployment " + base::quote(name), row.error()));
  }
  DeploymentInfo d;
  d.Application = row->text(0);
  d.Name = name;
  d.AppVersion = row->text(1);
  d.LogoURL = row->text(2);
  d.UpdateRepo = row->text(3);
  d.Releases = base::split(row->text(4), ',');
  return d;
}

// Takes just the address out of the stored configuration. Unlike in queryRegularDeployments, text
// that does not parse is an error here, since there is nothing else to return.
Result<std::string> metaCache::deploymentBaseURL(const std::string& name) const {
  base::MutexLock lock(*mutex);
  auto row = stmts->confQuery->query_row({name});
  if (!row) {
    if (base::sqlite::is_no_rows(row.error())) return base::fail(code_error(kDeploymentNotFound));
    return base::fail(Error::wrap("querying the configuration of deployment " + base::quote(name), row.error()));
  }
  auto config = types::ParseLaunchConfig(row->text(0));
  if (!config)
    return base::fail(Error::wrap("reading the stored configuration of deployment " + base::quote(name), config.error()));
  return config->BaseURL;
}

// Gives out the configuration only after its signature and chain verify again, at every call. The
// mutex stays held during the verification.
Result<types::LaunchConfig> metaCache::getDeploymentConfiguration(const std::string& name) const {
  base::MutexLock lock(*mutex);
  auto row = stmts->confQuery->query_row({name});
  if (!row) {
    if (base::sqlite::is_no_rows(row.error())) return base::fail(code_error(kDeploymentNotFound));
    return base::fail(Error::wrap("querying the configuration of deployment " + base::quote(name), row.error()));
  }
  // The same copy is verified and then parsed, so the values returned come from exactly the text
  // that was checked.
  std::string conf = row->text(0);
  if (auto st = verifyStoredDeployment(conf, row->text(1), row->text(2)); !st) {
    // The log keeps the detailed reason; the caller gets one code for every kind of verification
    // failure.
    base::log::printf("stored configuration of deployment {} failed verification: {}", base::quote(name),
                      st.error().text());
    return base::fail(code_error(kDeploymentFailedAuthentication));
  }
  auto config = types::ParseLaunchConfig(conf);
  if (!config)
    return base::fail(Error::wrap("reading the stored configuration of deployment " + base::quote(name), config.error()));
  return std::move(*config);
}

// A name without a row changes nothing and still succeeds. The version text is not checked against
// the installed versions, and an empty one makes the field disappear from the JSON form.
Status metaCache::setPreferredApplicationVersion(const std::string& name, const std::string& version) const {
  base::MutexLock lock(*mutex);
  TRY(database->exec("UPDATE deps SET vrsn = ? WHERE name = ?;", {version, name}));
  return {};
}

}  // namespace launcher::catalogue
