// agent-channel-server: serves the agent's secure channel at /proxy/vm/ws on
// a loopback port, with a handful of test handlers, for peers written
// outside this code base. See --help.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/http.h"
#include "base/websocket.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/connection/secureconn/secureconn.h"
#include "vmcontrol/logger/logger.h"
#include "vmcontrol/util/crypto/crypto.h"

namespace {

using namespace vmcontrol;
using connection::Request;
namespace crypto = util::crypto;
namespace sc = connection::secureconn;

constexpr const char* kUsage = R"(usage: agent-channel-server --owner-id ID --owner-key PEMFILE [options]

Serves the agent's secure channel at ws://127.0.0.1:<port>/proxy/vm/ws on a
free loopback port. The first line printed is
  port <P> key <server public key, base64 of its DER SubjectPublicKeyInfo>

Options:
  --owner-id ID          the agent's owner (role manager, permissions 286)
  --owner-key PEMFILE    the owner's RSA key (public key, or private key whose
                         public half is used)
  --user ID:PEMFILE:PERMISSIONS:ROLE
                         a stored user (repeatable); PERMISSIONS is a decimal
                         bit set, ROLE 0 (user) or 1 (manager)
  --iterations N         PBKDF2 iterations of the handshake (default 100000)
  --allow NAME, --deny NAME
                         add "namespace:target" to the allow or deny table
  --verbose              write the agent log to standard error
  --help                 this text

Handlers (namespace "test"):
  echo     replies with its payload
  fault    fails by throwing inside the handler
  stream   opens a write-only stream, writes the number of chunks its payload
           asks for (the values 0..N-1), closes it and replies N
  collect  opens a read-only stream, reads until the peer closes it and
           replies the list of what it read (a value, or {"error": code})
  perm     needs PermUsers and replies nil
)";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Bytes public_der_of(const std::string& pem_path) {
  auto key = crypto::PublicKeyFromPEM(read_file(pem_path));
  if (!key) throw std::runtime_error(pem_path + ": " + key.error().text());
  auto der = crypto::KeyToDER(*key);
  if (!der) throw std::runtime_error(pem_path + ": " + der.error().text());
  return *der;
}

class MemoryStore : public sc::SecureConnStore {
 public:
  void Add(connection::UserInfo u) {
    std::lock_guard lock(mu_);
    users_.push_back(std::move(u));
  }
  base::Result<std::vector<connection::UserInfo>> GetUsers() override {
    std::lock_guard lock(mu_);
    return users_;
  }

 private:
  std::mutex mu_;
  std::vector<connection::UserInfo> users_;
};

class TestHandler : public connection::Handler {
 public:
  void Handle(Request r) override {
    const std::string& t = r.Type.Target;
    if (t == "echo") {
      base::msgpack::Value payload;
      r.ExtractAndProceed(payload, permissions::PermNone, [&]() -> base::Result<base::msgpack::Value> {
        return payload;
      });
    } else if (t == "fault") {
      throw std::runtime_error("test fault");
    } else if (t == "stream") {
      uint32_t n = 0;
      r.ExtractAndProceed(n, permissions::PermNone, [&]() -> base::Result<uint32_t> {
        if (n > 100000) return base::fail("too many chunks");
        TRY_ASSIGN(auto stream, r.MakeStream(connection::StreamWriteOnly));
        for (uint32_t i = 0; i < n; ++i) TRY(stream->WriteMessage(i));
        TRY(stream->CloseWrite());
        return n;
      });
    } else if (t == "collect") {
      r.CheckPermsAndProceed(permissions::PermNone, [&]() -> base::Result<std::vector<base::msgpack::Value>> {
        TRY_ASSIGN(auto stream, r.MakeStream(connection::StreamReadOnly));
        std::vector<base::msgpack::Value> got;
        for (;;) {
          base::msgpack::Value v;
          auto st = stream->ReceiveMessage(v);
          if (st) {
            got.push_back(std::move(v));
            continue;
          }
          if (connection::IsEOF(st.error())) break;
          got.push_back(base::msgpack::Value::map(
              {{base::msgpack::Value::str("error"), base::msgpack::Value::str(util_code(st.error()))}}));
        }
        return got;
      });
    } else if (t == "perm") {
      r.CheckPermsAndProceed(permissions::PermUsers, [] { return base::Status{}; });
    } else {
      r.Error(connection::BadRequestType(r.Type));
    }
  }
  std::vector<std::string> Methods() override { return {"echo", "fault", "stream", "collect", "perm"}; }

 private:
  static std::string util_code(const base::Error& e) { return e.code().empty() ? "unknown" : e.code(); }
};

class StubBackend : public connection::BackendClient {};

class StderrSink : public logger::Sink {
 public:
  size_t Write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stderr);
    return data.size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string owner_id, owner_key;
  std::vector<std::string> users;
  sc::RequestTable allow, deny;
  int iterations = 100000;
  bool verbose = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--owner-id") {
        owner_id = value();
      } else if (a == "--owner-key") {
        owner_key = value();
      } else if (a == "--user") {
        users.push_back(value());
      } else if (a == "--iterations") {
        iterations = std::stoi(value());
      } else if (a == "--allow") {
        allow[value()] = true;
      } else if (a == "--deny") {
        deny[value()] = true;
      } else if (a == "--verbose") {
        verbose = true;
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    }
    if (owner_id.empty() || owner_key.empty()) throw std::runtime_error("--owner-id and --owner-key are required");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent-channel-server: %s\n%s", e.what(), kUsage);
    return 2;
  }

  if (verbose) logger::GetLogger().AddOutput(std::make_shared<StderrSink>(), logger::LogLevel::Trace, 0);

  connection::UserInfo owner;
  auto store = std::make_shared<MemoryStore>();
  try {
    owner.ID = owner_id;
    owner.AccountName = owner_id;
    owner.PublicKeyDER = public_der_of(owner_key);
    owner.Role = permissions::RoleManager;
    owner.Permissions = permissions::Permission(286);
    for (const auto& spec : users) {
      // ID:PEMFILE:PERMISSIONS:ROLE, split from the right so a path may hold colons.
      auto r1 = spec.rfind(':');
      auto r2 = r1 == std::string::npos ? r1 : spec.rfind(':', r1 - 1);
      auto l1 = spec.find(':');
      if (r1 == std::string::npos || r2 == std::string::npos || l1 >= r2) throw std::runtime_error("bad --user " + spec);
      connection::UserInfo u;
      u.ID = spec.substr(0, l1);
      u.AccountName = u.ID;
      u.PublicKeyDER = public_der_of(spec.substr(l1 + 1, r2 - l1 - 1));
      u.Permissions = permissions::Permission(std::stoull(spec.substr(r2 + 1, r1 - r2 - 1)));
      u.Role = permissions::Role(static_cast<uint8_t>(std::stoul(spec.substr(r1 + 1))));
      store->Add(std::move(u));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent-channel-server: %s\n", e.what());
    return 2;
  }

  auto server_key = crypto::GenerateRSAKey(2048);
  if (!server_key) {
    std::fprintf(stderr, "agent-channel-server: %s\n", server_key.error().text().c_str());
    return 1;
  }
  auto server_pub = server_key->Public();
  auto server_der = server_pub ? crypto::KeyToDER(*server_pub) : base::Result<base::Bytes>(base::fail("no key"));
  if (!server_der) {
    std::fprintf(stderr, "agent-channel-server: %s\n", server_der.error().text().c_str());
    return 1;
  }

  sc::HandlerTable handlers{{"test", std::make_shared<TestHandler>()}};
  connection::NewBackendClient new_client = [](const std::string&) -> base::Result<connection::BackendClientPtr> {
    return std::make_shared<StubBackend>();
  };
  std::atomic<uint64_t> next_id{0};

  base::http::Handler handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.path != "/proxy/vm/ws") {
      base::http::plain_error(w, "404 page not found", 404);
      return;
    }
    auto ws = w.upgrade_websocket(r);
    if (!ws) {
      base::http::plain_error(w, ws.error().text(), 400);
      return;
    }
    auto socket = sc::WrapWebSocket(std::move(*ws));
    uint64_t id = ++next_id;
    auto conn = sc::NewSecureConnServer(socket, id, *server_key, iterations, "backend.invalid", owner, store,
                                        handlers, allow, deny, new_client);
    if (!conn) {
      logger::GetLogger().Error("conn {}: {}", id, conn.error().text());
      (void)socket->Close();
      return;
    }
    (void)(*conn)->Serve();
    (void)socket->Close();
  };

  auto listener = base::http::Listener::listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "agent-channel-server: %s\n", listener.error().text().c_str());
    return 1;
  }
  std::printf("port %u key %s\n", static_cast<unsigned>((*listener)->port()),
              base::base64_encode(*server_der).c_str());
  std::fflush(stdout);
  base::http::Server server(handler);
  auto st = server.serve(**listener);
  if (!st) {
    std::fprintf(stderr, "agent-channel-server: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
