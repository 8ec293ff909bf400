// Trust on first use over an OpenSSH-format known_hosts file.
#pragma once

#include <string>

#include "base/error.h"

namespace ssh {

// The name a host key is filed under: "host" for port 22, else "[host]:port".
std::string KnownHostsName(const std::string& host, int64_t port);

// Accepts the key when the file holds exactly it for the host; records it
// (file 0600, unhashed) when the host is not in the file; fails when the
// file holds another key or a key of another type for the host. Readers
// and writers in any thread or process take the file's lock, so
// concurrent first contacts record one key.
base::Status VerifyHostKey(const std::string& path, const std::string& host, int64_t port,
                           const std::string& keyType, const std::string& keyBase64);

}  // namespace ssh
