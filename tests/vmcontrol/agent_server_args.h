// What the agent's test programs (agent-channel-server,
// agent-services-server) share: their common options, the users they store
// and the server key whose public half they print first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentcore/connection/session.h"
#include "agentcore/util/crypto/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http.h"
#include "vmcontrol/connection/secureconn/secureconn.h"

namespace agentserver {

struct CommonArgs {
  std::string ownerID;
  std::string ownerKey;            // PEM file
  std::vector<std::string> users;  // ID:PEMFILE:PERMISSIONS:ROLE
  int iterations = 100000;
  bool help = false;  // --help or -h: the caller prints its usage
};

// An option of one program only: a flag, or one that takes a value.
struct ProgramOption {
  std::string name;
  bool takesValue = true;
  std::function<base::Status(const std::string& value)> apply;
};

// Reads --owner-id, --owner-key, --user (repeatable), --iterations and
// --help, then the program's own options. Fails with "<option> needs a
// value", "unknown argument <arg>", a bad number, or "--owner-id and
// --owner-key are required".
base::Result<CommonArgs> ParseArgs(int argc, char** argv, const std::vector<ProgramOption>& own);

// A decimal number of the option's value, or "bad <option> <value>".
base::Result<uint64_t> ParseNumber(const std::string& option, const std::string& value);

// The DER SubjectPublicKeyInfo of a PEM file's public key (or of a private
// key's public half).
base::Result<base::Bytes> PublicKeyDERFromFile(const std::string& pemPath);

// ID:PEMFILE:PERMISSIONS:ROLE, split from the right so that the path may
// hold colons; the account name is the ID. "bad --user <spec>" otherwise.
base::Result<agentcore::connection::UserInfo> ParseUser(const std::string& spec);

struct ServerKey {
  agentcore::util::crypto::PrivateKey key;
  base::Bytes publicDER;
};
// A new 2048-bit RSA key of the server.
base::Result<ServerKey> NewServerKey();

// The handler of ws://.../proxy/vm/ws: upgrades the request and gives the
// socket to serve, closing it once serve returns. Other paths get 404, a
// failed upgrade 400.
base::http::Handler ChannelRoute(
    std::function<void(const std::shared_ptr<vmcontrol::connection::secureconn::WebSocketConn>&)> serve);

// The first line a program prints: "port <P> key <base64 of publicDER>".
std::string PortLine(uint16_t port, const base::Bytes& publicDER);

}  // namespace agentserver
