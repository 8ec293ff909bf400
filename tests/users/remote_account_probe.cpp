// One call on an SFTP storage account, for manual runs and tests:
//   remote-account-probe --provider sftpreadonly|sftpreadwrite --host H --port N
//     --user U --password-env VAR --root DIR --known-hosts FILE
//     details | drives ID | meta P | list P | read P | create P
//   remote-account-probe --provider box|dropbox|googledrive|onedrive --token T <command>
// Prints one JSON line, or "error: <text>" on stderr. read writes the file
// to stdout; create reads it from stdin and prints the new file's entry.
// Exit status: 3 permission error, 4 missing entry, 1 any other failure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "oauth/providers.h"
#include "ssh/session.h"
#include "users/cloud/connect.h"
#include "users/sftp_clients.h"

namespace {

// Prints the error and returns the exit status for main to pass on. Permission is tested first, so
// an error that fits both kinds gives 3. A missing entry is known either by the ssh test or by the
// code path-dne.
int failWith(const base::Error& e) {
  std::cerr << "error: " << e.text() << "\n";
  if (ssh::IsPermission(e)) return 3;
  if (ssh::IsNotExist(e) || e.has_code("path-dne")) return 4;
  return 1;
}

// Returns 1 so that callers can write return usage(...); a usage error therefore has the same
// status as a general failure.
int usage(const std::string& why) {
  std::cerr << "error: " << why << "\n"
            << "usage: remote-account-probe --provider sftpreadonly|sftpreadwrite --host H --port N --user U "
               "--password-env VAR --root DIR --known-hosts FILE details|drives ID|meta P|list P|read P|create P\n"
            << "       remote-account-probe --provider box|dropbox|googledrive|onedrive --token T "
               "details|drives ID|meta P|list P|read P\n";
  return 1;
}

// For records that have a JSON encoding of their own. Files go through fileJSON instead, which
// sets the form of the time.
template <class T>
void print(const T& v) {
  std::cout << base::json::write(base::json::encode(v)) << "\n";
}

// Entries as the wire's JSON has them, the time in RFC 3339 form.
base::json::Value fileJSON(const users::File& f) {
  // The text takes 20 characters plus the terminator, as in 1970-01-01T00:00:00Z. The Z is a
  // literal in the format, so the time has to be broken down with gmtime_r, not in local time.
  char when[32];
  std::time_t t = std::chrono::system_clock::to_time_t(f.ModTime);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  base::json::Value v = base::json::Value::object();
  // Members are written in the order they are assigned; the probe test matches the text from id
  // through perm, so reordering these lines breaks it.
  v["id"] = f.ID;
  v["name"] = f.Name;
  v["type"] = f.Type;
  v["size"] = f.Size;
  v["perm"] = f.Perm;
  v["modTime"] = when;
  v["hidden"] = f.Hidden;
  v["mimeType"] = f.MimeType;
  return v;
}
void printFile(const users::File& f) { std::cout << base::json::write(fileJSON(f)) << "\n"; }
void printFiles(const std::vector<users::File>& fs) {
  // Starting from an explicit array makes an empty directory print as [] and not as some other
  // empty value.
  base::json::Value v = base::json::Value::array();
  for (const auto& f : fs) v.push_back(fileJSON(f));
  std::cout << base::json::write(v) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  std::vector<std::string> rest;
  // Flags and command words may be mixed. A flag takes the next word as its value whatever it
  // looks like: "--port 22 list /" gives port=22 and the words list and /. A repeated flag keeps
  // its last value.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) {
      if (i + 1 >= argc) return usage("flag " + a + " needs a value");
      flags[a.substr(2)] = argv[++i];
    } else {
      rest.push_back(a);
    }
  }
  // Presence is tested with contains, because looking up an absent key with [] would add it with
  // an empty value.
  if (!flags.contains("provider")) return usage("missing --provider");
  const std::string provider = flags["provider"];
  const bool cloud = provider == "box" || provider == "dropbox" || provider == "googledrive" || provider == "onedrive";
  if (cloud) {
    if (!flags.contains("token")) return usage("missing --token");
  } else {
    for (const char* f : {"host", "port", "user", "password-env", "known-hosts"})
      if (!flags.contains(f)) return usage(std::string("missing --") + f);
  }
  if (rest.empty()) return usage("missing command");
  const std::string cmd = rest[0];
  // Every command but details needs exactly one argument, even an unknown one. So "frobnicate"
  // alone stops here, while "frobnicate x" goes on to connect and is refused at the end of the
  // command chain.
  const bool needsArg = cmd != "details";
  if (needsArg && rest.size() != 2) return usage("command " + cmd + " takes one argument");
  const std::string arg = needsArg ? rest[1] : "";
  if (!cloud && provider != "sftpreadonly" && provider != "sftpreadwrite") return usage("unknown provider " + provider);

  // Both branches below leave their client here, so the commands further down run the same way for
  // each provider.
  std::shared_ptr<users::OAuthClient> made;
  if (cloud) {
    // The provider's API roots: built in, or from the file ZORURUD_PROVIDERS names.
    auto providers = oauth::LoadProviders();
    if (!providers) return failWith(providers.error());
    const auto& config = providers->all().at(provider);
    users::cloud::ClientSettings settings{{config.apiURL, config.contentURL}, {}};
    auto c = users::cloud::NewProviderClient(provider, flags["token"], settings);
    if (!c) return failWith(c.error());
    made = *c;
  } else {
    // The flag holds the name of a variable, not the password, which keeps the password out of the
    // probe's own argument list. An unset variable is a usage error; an empty one is passed on.
    const char* password = std::getenv(flags["password-env"].c_str());
    if (!password) return usage("variable " + flags["password-env"] + " is not set");
    ssh::DialOptions o;
    o.host = flags["host"];
    o.port = std::atoll(flags["port"].c_str());
    o.user = flags["user"];
    o.password = password;
    o.knownHostsPath = flags["known-hosts"];
    auto session = ssh::Session::Dial(o);
    if (!session) return failWith(base::Error("unable to connect to [" + ssh::JoinHostPort(o.host, o.port) + "]: " +
                                          session.error().text()));
    // The session is moved into the client, so it must not be used after this. Only the chosen
    // branch runs, so it is moved once.
    auto sftp = provider == "sftpreadonly" ? users::NewSFTPROClient(std::move(*session), flags["root"])
                                           : users::NewSFTPRWClient(std::move(*session), flags["root"]);
    if (!sftp) return failWith(sftp.error());
    made = *sftp;
  }
  auto& client = *made;

  if (cmd == "details") {
    auto d = client.GetAccountDetails();
    if (!d) return failWith(d.error());
    print(*d);
  } else if (cmd == "drives") {
    auto d = client.ListDrives(arg);
    if (!d) return failWith(d.error());
    print(*d);
  } else if (cmd == "meta") {
    auto m = client.GetFileMetadata(arg);
    if (!m) return failWith(m.error());
    printFile(*m);
  } else if (cmd == "list") {
    auto l = client.ListDirectory(arg);
    if (!l) return failWith(l.error());
    printFiles(*l);
  } else if (cmd == "read") {
    auto r = client.ReadFile(arg);
    if (!r) return failWith(r.error());
    // Copies up to 65536 bytes at a time until Read gives 0, the end of the file. The bytes go out
    // as they are, with no newline added. If a later read fails, what was already written stays on
    // stdout, and only the exit status and stderr show that the copy is incomplete.
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      auto n = (*r)->Read(buf);
      if (!n) return failWith(n.error());
      if (*n == 0) break;
      if (fwrite(buf.data(), 1, *n, stdout) != *n) return failWith(base::Error("write to stdout failed"));
    }
    if (auto st = (*r)->Close(); !st) return failWith(st.error());
  } else if (cmd == "create") {
    auto w = client.CreateFile(arg);
    if (!w) return failWith(w.error());
    std::vector<uint8_t> buf(1 << 16);
    ssize_t n;
    // A read from a pipe may return less than a full buffer, so just the n bytes received are
    // passed on.
    while ((n = ::read(0, buf.data(), buf.size())) > 0)
      if (auto st = (*w)->Write({buf.data(), static_cast<size_t>(n)}); !st) break;
    if (auto st = (*w)->Close(); !st) return failWith(st.error());
    // Asked for only after Close has succeeded, so the printed entry describes the finished file;
    // the probe test expects its full size of 200000 here.
    auto m = client.GetFileMetadata(arg);
    if (!m) return failWith(m.error());
    printFile(*m);
  } else {
    return usage("unknown command " + cmd);
  }
  // Pushes out file data that fwrite may still hold in the stdio buffer.
  std::fflush(stdout);
  return 0;
}
