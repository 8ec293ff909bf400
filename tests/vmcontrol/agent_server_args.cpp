/*
 * Reads the command line of a test server program and builds what it needs to serve: user records,
 * a server key and the HTTP route of the socket. ParseArgs keeps each --user spec as text;
 * ParseUser splits one such spec, with ParseNumber for its two numbers and PublicKeyDERFromFile
 * for its key file. NewServerKey makes the key pair whose public half PortLine can put in a line
 * of text. The functions share no state, and failures of parsing and key work travel back as a
 * Result.
 */
#include "agent_server_args.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace agentserver {

namespace crypto = agentcore::util::crypto;

base::Result<CommonArgs> ParseArgs(int argc, char** argv, const std::vector<ProgramOption>& own) {
  CommonArgs out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      out.help = true;
      // Returns before the check for required options, so --help works alone; a bad argument
      // before it still fails first.
      return out;
    }
    const ProgramOption* option = nullptr;
    // There is no break, so of two own options with the same name the later one is used.
    for (const auto& o : own)
      if (o.name == a) option = &o;
    bool common = a == "--owner-id" || a == "--owner-key" || a == "--user" || a == "--iterations";
    if (!common && !option) return base::fail("unknown argument " + a);
    std::string value;
    if (common || option->takesValue) {
      if (i + 1 >= argc) return base::fail(a + " needs a value");
      value = argv[++i];
    }
    if (a == "--owner-id") {
      out.ownerID = value;
    } else if (a == "--owner-key") {
      out.ownerKey = value;
    } else if (a == "--user") {
      out.users.push_back(value);
    } else if (a == "--iterations") {
      TRY_ASSIGN(auto n, ParseNumber(a, value));
      // The upper bound keeps the cast to int below from overflowing.
      if (n == 0 || n > INT32_MAX) return base::fail("bad " + a + " " + value);
      out.iterations = static_cast<int>(n);
    } else {
      TRY(option->apply(value));
    }
  }
  if (out.ownerID.empty() || out.ownerKey.empty()) return base::fail("--owner-id and --owner-key are required");
  return out;
}

base::Result<uint64_t> ParseNumber(const std::string& option, const std::string& value) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // from_chars stops at the first character that is no digit, so 12x leaves end short of the text;
  // a sign or a value past 64 bits sets ec.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size())
    return base::fail("bad " + option + " " + value);
  return n;
}

base::Result<base::Bytes> PublicKeyDERFromFile(const std::string& pemPath) {
  std::ifstream in(pemPath, std::ios::binary);
  if (!in) return base::fail("cannot read " + pemPath);
  std::stringstream ss;
  ss << in.rdbuf();
  auto key = crypto::PublicKeyFromPEM(ss.str());
  if (!key) return base::fail(pemPath + ": " + key.error().text());
  auto der = crypto::KeyToDER(*key);
  if (!der) return base::fail(pemPath + ": " + der.error().text());
  return *der;
}

base::Result<agentcore::connection::UserInfo> ParseUser(const std::string& spec) {
  auto r1 = spec.rfind(':');
  // With r1 at 0, r1 - 1 would wrap round and search the whole text again.
  auto r2 = r1 == std::string::npos || r1 == 0 ? std::string::npos : spec.rfind(':', r1 - 1);
  auto l1 = spec.find(':');
  // bob:C:/k.pem:6:1 gives l1 = 3, r2 = 12 and r1 = 14, so the path is C:/k.pem. With two colons,
  // as in a:7:1, l1 equals r2 and no path is left.
  if (r1 == std::string::npos || r2 == std::string::npos || l1 >= r2) return base::fail("bad --user " + spec);
  auto permissions = ParseNumber("--user", spec.substr(r2 + 1, r1 - r2 - 1));
  auto role = ParseNumber("--user", spec.substr(r1 + 1));
  if (!permissions || !role || *role > 255) return base::fail("bad --user " + spec);
  agentcore::connection::UserInfo u;
  u.ID = spec.substr(0, l1);
  u.AccountName = u.ID;
  TRY_ASSIGN(u.PublicKeyDER, PublicKeyDERFromFile(spec.substr(l1 + 1, r2 - l1 - 1)));
  u.Permissions = agentcore::permissions::Permission(*permissions);
  u.Role = agentcore::permissions::Role(static_cast<uint8_t>(*role));
  return u;
}

base::Result<ServerKey> NewServerKey() {
  TRY_ASSIGN(auto key, crypto::GenerateRSAKey(2048));
  TRY_ASSIGN(auto pub, key.Public());
  TRY_ASSIGN(auto der, crypto::KeyToDER(pub));
  return ServerKey{std::move(key), std::move(der)};
}

base::http::Handler ChannelRoute(
    std::function<void(const std::shared_ptr<vmcontrol::connection::secureconn::WebSocketConn>&)> serve) {
  return [serve = std::move(serve)](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.path != "/proxy/vm/ws") {
      base::http::plain_error(w, "404 page not found", 404);
      return;
    }
    auto ws = w.upgrade_websocket(r);
    if (!ws) {
      base::http::plain_error(w, ws.error().text(), 400);
      return;
    }
    auto socket = vmcontrol::connection::secureconn::WrapWebSocket(std::move(*ws));
    serve(socket);
    (void)socket->Close();
  };
}

std::string PortLine(uint16_t port, const base::Bytes& publicDER) {
  return "port " + std::to_string(port) + " key " + base::base64_encode(publicDER);
}

}  // namespace agentserver
