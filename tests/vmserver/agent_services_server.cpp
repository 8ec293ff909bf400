// agent-services-server: the local VM's assembled services over a fresh
// in-memory store, served at /proxy/vm/ws on a loopback port and over an
// in-process window bridge driven from standard input. See --help.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent_server_args.h"
#include "base/http.h"
#include "base/json.h"
#include "base/websocket.h"
#include "fakes/window/inprocess_shell.h"
#include "sftp_drive.h"
#include "vmcontrol/fs/user_fs.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/backend_client.h"
#include "vmserver/services.h"
#include "vmserver/wails_server.h"
#include "vmserver/websocket_server.h"

namespace {

using namespace vmcontrol;
namespace sc = connection::secureconn;

// Goes to standard output for --help and to standard error after a bad argument. The default of
// 286 is written a second time as the starting value of ownerPerms in main, so change both
// together.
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
  --sftp-drive FILE      an SFTP server as a read-write storage drive
                         (repeatable; see tests/vmserver/sftp_drive.h)
  --help                 this text

Started as "agent-services-server -rizozaZoza -userID ACCOUNT [-socketDir DIR]"
it is the per-user file-system process the services start for requests
that are not elevated, as the agent's executable is.

Standard input, one command a line:
  handoff                hand the window's context to the bridge
  event <JSON array>     the page emits one "wails:request" with these arguments
  close                  close the bridge
  closeconns             close every WebSocket connection
  count                  prints "count <n>", the WebSocket connections
Each "wails:reply" the bridge emits prints "wails:reply <JSON>". The program
exits at the end of its input.
)";

// Lines come from the command loop, the connection route and the bridge. The lock keeps each line
// and its newline together, and the flush lets a program reading through a pipe see the line at
// once.
std::mutex outMu;
void println(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The window's context, printing what the bridge emits.
class PrintingContext : public platform::window::InProcessContext {
 public:
  void EventsEmit(const std::string& name, const std::string& data) override {
    // The line is printed before the base class gets the event, so the base's own handling still
    // takes place.
    println(name + " " + data);
    InProcessContext::EventsEmit(name, data);
  }
};

// The per-user mode's arguments, as the services give them.
int perUserMode(int argc, char** argv) {
  std::string account, folder = fs::DefaultFingerFolder();
  // Flags and values are read in pairs after the mode flag, and a repeated flag takes its last
  // value.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-userID") account = argv[i + 1];
    else if (a == "-socketDir") folder = argv[i + 1];
    else return 2;
  }
  // With whole pairs argc is even: program, mode flag, "-userID" and "bob" make 4. A flag without
  // its value makes it odd, and since the loop passes over such a flag silently, it is caught
  // here.
  if (argc % 2 != 0) return 2;
  return fs::RunUserFileSystemProcess(account, folder);
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before the ordinary options are parsed, since the mode has flags of its own
  // and needs no store, owner or port.
  if (argc > 1 && std::string(argv[1]) == "-rizozaZoza") return perUserMode(argc, argv);
  std::string backend;
  uint64_t ownerPerms = 286;
  std::map<char, std::string> letters;
  std::vector<std::string> sftpDrives;
  // The callbacks write straight into the locals above. An error returned by one of them, as for a
  // bad --drive, is meant to surface in args below.
  auto args = agentserver::ParseArgs(
      argc, argv,
      {{"--owner-perms", true,
        [&](const std::string& v) -> base::Status {
          TRY_ASSIGN(ownerPerms, agentserver::ParseNumber("--owner-perms", v));
          return {};
        }},
       {"--drive", true,
        [&](const std::string& d) -> base::Status {
          // Three characters is the least that can work, as in "C=/". The cast matters because
          // isalpha is undefined for a negative char.
          if (d.size() < 3 || d[1] != '=' || !std::isalpha(static_cast<unsigned char>(d[0])))
            return base::fail("bad --drive " + d);
          // Letters are stored in upper case, so "c=/a" followed by "C=/b" leaves one entry, C
          // with "/b".
          letters[static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])))] = d.substr(2);
          return {};
        }},
       {"--backend", true, [&](const std::string& v) {
          backend = v;
          return base::Status{};
        }},
       {"--sftp-drive", true, [&](const std::string& v) {
          sftpDrives.push_back(v);
          return base::Status{};
        }}});
  if (args && args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Exit status 2 stands for input that cannot be used: arguments, key or user specifications, or
  // the certificate file. Status 1 is for a store, drive, server key or listener that could not be
  // set up.
  if (!args) {
    std::fprintf(stderr, "agent-services-server: %s\n%s", args.error().text().c_str(), kUsage);
    return 2;
  }

  auto store = storage::MakeStoreForZorurud("file:persistmemdb?mode=memory&cache=shared",
                                            "file:memdb?mode=memory&cache=shared", nullptr);
  if (!store) {
    std::fprintf(stderr, "agent-services-server: %s\n", store.error().text().c_str());
    return 1;
  }
  auto owner = std::make_shared<agentcore::connection::UserInfo>();
  // The lambda is called on the spot. It exists so that the TRY macros have a function returning
  // Status to leave early from, which main, returning int, is not.
  auto users = [&]() -> base::Status {
    owner->ID = args->ownerID;
    owner->AccountName = args->ownerID;
    owner->FullName = args->ownerID;
    TRY_ASSIGN(owner->PublicKeyDER, agentserver::PublicKeyDERFromFile(args->ownerKey));
    owner->Role = agentcore::permissions::RoleManager;
    owner->Permissions = agentcore::permissions::Permission(ownerPerms);
    // Users go into the store before NewServices is called, so the services find them there from
    // the start. The first bad specification ends the program.
    for (const auto& spec : args->users) {
      TRY_ASSIGN(auto u, agentserver::ParseUser(spec));
      u.FullName = u.ID;
      TRY((*store)->AddUser(u));
    }
    return {};
  }();
  if (!users) {
    std::fprintf(stderr, "agent-services-server: %s\n", users.error().text().c_str());
    return 2;
  }

  std::string caPEM;
  // An unset and an empty variable are treated alike: caPEM stays empty. A file that is named but
  // cannot be opened is an error.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    std::ifstream in(ca, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "agent-services-server: cannot read %s\n", ca);
      return 2;
    }
    caPEM.assign(std::istreambuf_iterator<char>(in), {});
  }
  // caPEM is captured by value, so the factory carries its own copy wherever it is kept.
  agentcore::connection::NewBackendClient newClient = [caPEM](const std::string& host) {
    return vmserver::NewMorvaneBackend(host, {}, caPEM);
  };
  vmserver::ServicesOptions options;
  options.environment = vmserver::DefaultServicesEnvironment(letters);
  auto services = vmserver::NewServices(*store, owner, backend, std::move(options));
  // Mounting needs the services' drive manager, so it follows NewServices, and it is done before
  // the port opens so that the first client already sees the drives.
  for (const auto& drive : sftpDrives)
    if (auto st = vmserver::testing::MountSFTPDrive(*services, drive); !st) {
      std::fprintf(stderr, "agent-services-server: %s\n", st.error().text().c_str());
      return 1;
    }

  auto serverKey = agentserver::NewServerKey();
  if (!serverKey) {
    std::fprintf(stderr, "agent-services-server: %s\n", serverKey.error().text().c_str());
    return 1;
  }
  vmserver::WebSocketVMServer wsServer(services, serverKey->key, newClient);
  // Set before the listener exists, so no handshake can run with another count.
  wsServer.iterations = args->iterations;
  auto window = std::make_shared<PrintingContext>();
  vmserver::WailsVMServer bridge(services, [caPEM](const std::string& host) {
    return vmserver::NewMorvaneBackend(host, std::chrono::seconds(120), caPEM);
  });

  // A connection that fails is reported as a "conn:" line and does not stop the program. The
  // lambda refers to wsServer, which therefore has to outlive the serving task; the join at the
  // end sees to that.
  auto handler = agentserver::ChannelRoute([&](const std::shared_ptr<sc::WebSocketConn>& socket) {
    auto st = wsServer.HandoffConn(base::Context::background(), socket);
    if (!st) println("conn: " + st.error().text());
  });
  // Port 0 lets the system pick a free port, which is why the port line below asks the listener
  // for the number.
  auto listener = base::http::Listener::listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "agent-services-server: %s\n", listener.error().text().c_str());
    return 1;
  }
  base::http::Server server(handler);
  base::TaskGroup serving;
  // Serving runs as its own task because this thread goes on to read commands.
  serving.spawn([&] { (void)server.serve(**listener); });
  // Printed only once the socket is listening, so whoever reads this line can connect right away.
  println(agentserver::PortLine((*listener)->port(), serverKey->publicDER));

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
      // Only the first element of the array reaches the page event: "event [7,8]" emits 7, and
      // "event []" emits null.
      window->page_emit("wails:request", args->empty() ? "null" : (*args)[0].dump());
    } else if (line == "close") {
      bridge.Close();
    } else if (line == "closeconns") {
      // Only the open connections are closed; the server is not, so new clients can still connect
      // afterwards.
      wsServer.CloseZorurudions();
    } else if (line == "count") {
      println("count " + std::to_string(wsServer.ZorurudionCount()));
    } else if (!line.empty()) {
      println("unknown command: " + line);
    }
  }
  // Shutdown order matters: join_all waits for the serving task, so the connections, the server
  // and the listener are closed before it. The bridge is closed last, which also covers input that
  // ended without a "close" command.
  wsServer.CloseZorurudions();
  server.close();
  (*listener)->close();
  serving.join_all();
  bridge.Close();
  return 0;
}
