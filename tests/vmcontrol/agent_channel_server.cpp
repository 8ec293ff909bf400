// agent-channel-server: serves the agent's secure channel at /proxy/vm/ws on
// a loopback port, with a handful of test handlers, for peers written
// outside this code base. See --help.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_server_args.h"
#include "agentcore/logger/logger.h"
#include "agentcore/util/crypto/crypto.h"
#include "base/http.h"
#include "base/websocket.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/connection/secureconn/secureconn.h"

namespace {

using namespace vmcontrol;
using connection::Request;
namespace crypto = agentcore::util::crypto;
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

class MemoryStore : public sc::SecureConnStore {
 public:
  void Add(agentcore::connection::UserInfo u) {
    std::lock_guard lock(mu_);
    users_.push_back(std::move(u));
  }
  base::Result<std::vector<agentcore::connection::UserInfo>> GetUsers() override {
    std::lock_guard lock(mu_);
    return users_;
  }

 private:
  std::mutex mu_;
  std::vector<agentcore::connection::UserInfo> users_;
};

class TestHandler : public connection::Handler {
 public:
  void Handle(Request r) override {
    const std::string& t = r.Type.Target;
    if (t == "echo") {
      base::msgpack::Value payload;
      r.ExtractAndProceed(payload, agentcore::permissions::PermNone,
                          [&]() -> base::Result<base::msgpack::Value> { return payload; });
    } else if (t == "fault") {
      throw std::runtime_error("test fault");
    } else if (t == "stream") {
      uint32_t n = 0;
      r.ExtractAndProceed(n, agentcore::permissions::PermNone, [&]() -> base::Result<uint32_t> {
        if (n > 100000) return base::fail("too many chunks");
        TRY_ASSIGN(auto stream, r.MakeStream(agentcore::connection::StreamWriteOnly));
        for (uint32_t i = 0; i < n; ++i) TRY(stream->WriteMessage(i));
        TRY(stream->CloseWrite());
        return n;
      });
    } else if (t == "collect") {
      r.CheckPermsAndProceed(
          agentcore::permissions::PermNone, [&]() -> base::Result<std::vector<base::msgpack::Value>> {
            TRY_ASSIGN(auto stream, r.MakeStream(agentcore::connection::StreamReadOnly));
            std::vector<base::msgpack::Value> got;
            for (;;) {
              base::msgpack::Value v;
              auto st = stream->ReceiveMessage(v);
              if (st) {
                got.push_back(std::move(v));
                continue;
              }
              if (base::is_eof(st.error())) break;
              got.push_back(base::msgpack::Value::map(
                  {{base::msgpack::Value::str("error"), base::msgpack::Value::str(util_code(st.error()))}}));
            }
            return got;
          });
    } else if (t == "perm") {
      r.CheckPermsAndProceed(agentcore::permissions::PermUsers, [] { return base::Status{}; });
    } else {
      r.Error(connection::BadRequestType(r.Type));
    }
  }
  std::vector<std::string> Methods() override { return {"echo", "fault", "stream", "collect", "perm"}; }

 private:
  static std::string util_code(const base::Error& e) { return e.code().empty() ? "unknown" : e.code(); }
};

class StubBackend : public agentcore::connection::BackendClient {};

class StderrSink : public agentcore::logger::Sink {
 public:
  size_t Write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stderr);
    return data.size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  sc::RequestTable allow, deny;
  bool verbose = false;
  auto args = agentserver::ParseArgs(
      argc, argv,
      {{"--allow", true, [&](const std::string& v) { allow[v] = true; return base::Status{}; }},
       {"--deny", true, [&](const std::string& v) { deny[v] = true; return base::Status{}; }},
       {"--verbose", false, [&](const std::string&) { verbose = true; return base::Status{}; }}});
  if (args && args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!args) {
    std::fprintf(stderr, "agent-channel-server: %s\n%s", args.error().text().c_str(), kUsage);
    return 2;
  }

  if (verbose)
    agentcore::logger::GetLogger().AddOutput(std::make_shared<StderrSink>(), agentcore::logger::LogLevel::Trace, 0);

  agentcore::connection::UserInfo owner;
  auto store = std::make_shared<MemoryStore>();
  auto users = [&]() -> base::Status {
    owner.ID = args->ownerID;
    owner.AccountName = args->ownerID;
    TRY_ASSIGN(owner.PublicKeyDER, agentserver::PublicKeyDERFromFile(args->ownerKey));
    owner.Role = agentcore::permissions::RoleManager;
    owner.Permissions = agentcore::permissions::Permission(286);
    for (const auto& spec : args->users) {
      TRY_ASSIGN(auto u, agentserver::ParseUser(spec));
      store->Add(std::move(u));
    }
    return {};
  }();
  if (!users) {
    std::fprintf(stderr, "agent-channel-server: %s\n", users.error().text().c_str());
    return 2;
  }

  auto serverKey = agentserver::NewServerKey();
  if (!serverKey) {
    std::fprintf(stderr, "agent-channel-server: %s\n", serverKey.error().text().c_str());
    return 1;
  }
  const auto& server_key = serverKey->key;
  const int iterations = args->iterations;

  sc::HandlerTable handlers{{"test", std::make_shared<TestHandler>()}};
  agentcore::connection::NewBackendClient new_client =
      [](const std::string&) -> base::Result<agentcore::connection::BackendClientPtr> {
    return std::make_shared<StubBackend>();
  };
  std::atomic<uint64_t> next_id{0};

  auto handler = agentserver::ChannelRoute([&](const std::shared_ptr<sc::WebSocketConn>& socket) {
    uint64_t id = ++next_id;
    auto conn = sc::NewSecureConnServer(socket, id, server_key, iterations, "backend.invalid", owner, store,
                                        handlers, allow, deny, new_client);
    if (!conn) {
      agentcore::logger::GetLogger().Error("conn {}: {}", id, conn.error().text());
      return;
    }
    (void)(*conn)->Serve();
  });

  auto listener = base::http::Listener::listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "agent-channel-server: %s\n", listener.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", agentserver::PortLine((*listener)->port(), serverKey->publicDER).c_str());
  std::fflush(stdout);
  base::http::Server server(handler);
  auto st = server.serve(**listener);
  if (!st) {
    std::fprintf(stderr, "agent-channel-server: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
