#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace ssh {

std::string KnownHostsName(const std::string& host, int64_t port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool hostMatches(std::string_view patterns, const std::string& name) {
  for (const auto& p : base::split(patterns, ','))
    if (p == name) return true;
  return false;
}

}  // namespace

base::Status VerifyHostKey(const std::string& path, const std::string& host, int64_t port,
                           const std::string& keyType, const std::string& keyBase64) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (f.fd < 0) return base::fail("known_hosts: open " + path + ": " + std::strerror(errno));
  if (::flock(f.fd, LOCK_EX) != 0) return base::fail("known_hosts: lock " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) return base::fail("known_hosts: read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const std::string name = KnownHostsName(host, port);
  bool known = false;
  for (const auto& raw : base::split(text, '\n')) {
    std::string_view line = base::trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == '@' || line[0] == '|') continue;
    auto fields = base::split(line, ' ');
    std::erase_if(fields, [](const std::string& s) { return s.empty(); });
    if (fields.size() < 3 || !hostMatches(fields[0], name)) continue;
    if (fields[1] == keyType && fields[2] == keyBase64) return {};
    known = true;
  }
  if (known) return base::fail("ssh: host key mismatch for " + name + ": the server's " + keyType +
                               " key differs from the one in " + path);
  std::string entry = (text.empty() || text.back() == '\n') ? "" : "\n";
  entry += name + " " + keyType + " " + keyBase64 + "\n";
  if (::lseek(f.fd, 0, SEEK_END) < 0 || ::write(f.fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
    return base::fail("known_hosts: write " + path + ": " + std::strerror(errno));
  (void)::fchmod(f.fd, 0600);
  return {};
}

}  // namespace ssh
