// agent-services-server: the local VM's assembled services over a fresh
// in-memory store, served at /proxy/vm/ws on a loopback port and over an
// in-process window bridge driven from standard input. See --help.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/http.h"
#include "base/json.h"
#include "base/websocket.h"
#include "platform/window/inprocess_shell.h"
#include "vmcontrol/storage/store.h"
#include "vmcontrol/util/crypto/crypto.h"
#include "vmserver/backend_client.h"
#include "vmserver/services.h"
#include "vmserver/wails_server.h"
#include "vmserver/websocket_server.h"

namespace {

using namespace vmcontrol;
namespace crypto = util::crypto;
namespace sc = connection::secureconn;

constexpr const char* kUsage = R"(usage: agent-services-server --owner-id ID --owner-key PEMFILE [options]

Builds the local VM's services (core, drives, fs, accessDirectories, um) on a
fresh in-memory store and serves them at ws://127.0.0.1:<port>/proxy/vm/ws on
a free loopback port and over an in-process window bridge. The first line
printed is
  port <P> key <server public key, base64 of its DER SubjectPublicKeyInfo>

Options:
  --owner-id ID          the owner (role manager)
  --owner-key PEMFILE    the owner's RSA key (public, or private whose public
                         half is used)
  --owner-perms N        the owner's permission bits (default 286)
  --user ID:PEMFILE:PERMISSIONS:ROLE
                         a user stored before the services are built
                         (repeatable); ROLE 0 (user) or 1 (manager)
  --drive LETTER=HOSTDIR a drive letter and its host folder (repeatable); the
                         table replaces the machine's; home is $HOME through it
  --backend HOST[:PORT]  the platform backend (TLS; SSL_CERT_FILE is trusted)
  --iterations N         PBKDF2 iterations of the handshake (default 100000)
  --help                 this text

Standard input, one command a line:
  handoff                hand the window's context to the bridge
  event <JSON array>     the page emits one "wails:request" with these arguments
  close                  close the bridge
  closeconns             close every WebSocket connection
  count                  prints "count <n>", the WebSocket connections
Each "wails:reply" the bridge emits prints "wails:reply <JSON>". The program
exits at the end of its input.
)";

std::mutex outMu;
void println(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Bytes publicDER(const std::string& pemPath) {
  auto key = crypto::PublicKeyFromPEM(readFile(pemPath));
  if (!key) throw std::runtime_error(pemPath + ": " + key.error().text());
  auto der = crypto::KeyToDER(*key);
  if (!der) throw std::runtime_error(pemPath + ": " + der.error().text());
  return *der;
}

// The window's context, printing what the bridge emits.
class PrintingContext : public platform::window::InProcessContext {
 public:
  void EventsEmit(const std::string& name, const std::string& data) override {
    println(name + " " + data);
    InProcessContext::EventsEmit(name, data);
  }
};

connection::UserInfo parseUser(const std::string& spec) {
  // ID:PEMFILE:PERMISSIONS:ROLE, split from the right so a path may hold colons.
  auto r1 = spec.rfind(':');
  auto r2 = r1 == std::string::npos || r1 == 0 ? std::string::npos : spec.rfind(':', r1 - 1);
  auto l1 = spec.find(':');
  if (r1 == std::string::npos || r2 == std::string::npos || l1 >= r2) throw std::runtime_error("bad --user " + spec);
  connection::UserInfo u;
  u.ID = spec.substr(0, l1);
  u.AccountName = u.ID;
  u.FullName = u.ID;
  u.PublicKeyDER = publicDER(spec.substr(l1 + 1, r2 - l1 - 1));
  u.Permissions = permissions::Permission(std::stoull(spec.substr(r2 + 1, r1 - r2 - 1)));
  u.Role = permissions::Role(static_cast<uint8_t>(std::stoul(spec.substr(r1 + 1))));
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ownerID, ownerKey, backend;
  uint64_t ownerPerms = 286;
  int iterations = 100000;
  std::vector<std::string> userSpecs;
  std::map<char, std::string> letters;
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
        ownerID = value();
      } else if (a == "--owner-key") {
        ownerKey = value();
      } else if (a == "--owner-perms") {
        ownerPerms = std::stoull(value());
      } else if (a == "--user") {
        userSpecs.push_back(value());
      } else if (a == "--drive") {
        std::string d = value();
        if (d.size() < 3 || d[1] != '=' || !std::isalpha(static_cast<unsigned char>(d[0])))
          throw std::runtime_error("bad --drive " + d);
        letters[static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])))] = d.substr(2);
      } else if (a == "--backend") {
        backend = value();
      } else if (a == "--iterations") {
        iterations = std::stoi(value());
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    }
    if (ownerID.empty() || ownerKey.empty()) throw std::runtime_error("--owner-id and --owner-key are required");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent-services-server: %s\n%s", e.what(), kUsage);
    return 2;
  }

  auto store = storage::MakeStoreForZorurud("file:persistmemdb?mode=memory&cache=shared",
                                            "file:memdb?mode=memory&cache=shared", nullptr);
  if (!store) {
    std::fprintf(stderr, "agent-services-server: %s\n", store.error().text().c_str());
    return 1;
  }
  auto owner = std::make_shared<connection::UserInfo>();
  try {
    owner->ID = ownerID;
    owner->AccountName = ownerID;
    owner->FullName = ownerID;
    owner->PublicKeyDER = publicDER(ownerKey);
    owner->Role = permissions::RoleManager;
    owner->Permissions = permissions::Permission(ownerPerms);
    for (const auto& spec : userSpecs) {
      auto u = parseUser(spec);
      if (auto st = (*store)->AddUser(u); !st) throw std::runtime_error(st.error().text());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agent-services-server: %s\n", e.what());
    return 2;
  }

  std::string caPEM;
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) caPEM = readFile(ca);
  connection::NewBackendClient newClient = [caPEM](const std::string& host) {
    return vmserver::NewMorvaneBackend(host, {}, caPEM);
  };
  vmserver::ServicesOptions options;
  options.environment = vmserver::DefaultServicesEnvironment(letters);
  auto services = vmserver::NewServices(*store, owner, backend, std::move(options));

  auto serverKey = crypto::GenerateRSAKey(2048);
  auto serverPub = serverKey ? serverKey->Public() : base::Result<crypto::PublicKey>(base::fail("no key"));
  auto serverDER = serverPub ? crypto::KeyToDER(*serverPub) : base::Result<base::Bytes>(base::fail("no key"));
  if (!serverDER) {
    std::fprintf(stderr, "agent-services-server: %s\n", serverDER.error().text().c_str());
    return 1;
  }
  vmserver::WebSocketVMServer wsServer(services, *serverKey, newClient);
  wsServer.iterations = iterations;
  auto window = std::make_shared<PrintingContext>();
  vmserver::WailsVMServer bridge(services, [caPEM](const std::string& host) {
    return vmserver::NewMorvaneBackend(host, std::chrono::seconds(120), caPEM);
  });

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
    auto st = wsServer.HandoffConn(base::Context::background(), socket);
    if (!st) println("conn: " + st.error().text());
    (void)socket->Close();
  };
  auto listener = base::http::Listener::listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "agent-services-server: %s\n", listener.error().text().c_str());
    return 1;
  }
  base::http::Server server(handler);
  base::TaskGroup serving;
  serving.spawn([&] { (void)server.serve(**listener); });
  println("port " + std::to_string((*listener)->port()) + " key " + base::base64_encode(*serverDER));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "handoff") {
      if (auto st = bridge.HandoffConn(window); !st) println("handoff: " + st.error().text());
    } else if (line.rfind("event ", 0) == 0) {
      auto args = base::json::parse(line.substr(6));
      if (!args || !args->is_array()) {
        println("event: not a JSON array");
        continue;
      }
      window->page_emit("wails:request", args->empty() ? "null" : (*args)[0].dump());
    } else if (line == "close") {
      bridge.Close();
    } else if (line == "closeconns") {
      wsServer.CloseZorurudions();
    } else if (line == "count") {
      println("count " + std::to_string(wsServer.ZorurudionCount()));
    } else if (!line.empty()) {
      println("unknown command: " + line);
    }
  }
  wsServer.CloseZorurudions();
  server.close();
  (*listener)->close();
  serving.join_all();
  bridge.Close();
  return 0;
}
