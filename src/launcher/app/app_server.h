// The per-application server of one application run: it serves the
// bundle's files, /config.js and the local services under /proxy/, and
// owns everything of the run (its local VM, accounts and tunnels), so
// nothing of one run survives into the next.
//
// Threading: requests run concurrently. The public fields are fixed once
// the server is built; the local VM's state is private and guarded by
// vmMutex_, which every method about it takes itself.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "base/http.h"
#include "base/mutex.h"
#include "launcher/app/app_routes.h"
#include "launcher/app/local_vm.h"
#include "launcher/app/proxy/tunnel_manager.h"
#include "types/launch_config.h"
#include "users/accounts.h"
#include "users/cloud/transport.h"
#include "oauth/signin.h"

namespace zipfs {
class zipFS;
}
namespace vmserver {
class Services;
class VMServer;
class WebSocketVMServer;
}  // namespace vmserver
namespace vmcontrol::storage {
class Store;
}
namespace agentcore::users {
struct UserInfo;
}

namespace launcher::catalogue {
class metaCache;
}
namespace launcher::app {

class appServer {
 public:
  uint32_t id = 0;
  std::shared_ptr<types::LaunchConfig> configuration;
  base::http::Handler httpHandler;
  std::shared_ptr<const zipfs::zipFS> bundle;
  base::http::Handler files;  // the bundle's file server
  int port = 0;
  // This run's tunnels to its VMs, with the client identity made at the build.
  std::shared_ptr<proxy::TunnelManager> tunManager;
  // The local services of the run and the routes of the whole server; fixed
  // once the server is built.
  AppResources resources;
  AppRoutes routes;

  // The run's storage accounts, and the folder of its known_hosts file.
  std::shared_ptr<users::UserManager> oauthManager = users::NewUserManager();
  std::string cacheDirectory;
  // Removes the account under id (closing its client) and, once the run has
  // a local VM, the drives mounted from it.
  base::Status forgetUser(const std::string& id);

  // The process's storage sign-ins (shared by every run) and the transport
  // of the account clients built after one.
  std::shared_ptr<oauth::SignIn> signIn;
  users::cloud::TransportSettings providerTransport;
  // Builds the provider's account client from the token and registers the
  // account, replacing an earlier connection of the same account.
  base::Status setupApiClient(const oauth::Token& token, const oauth::Provider& provider);

  LocalVMOptions localVM;  // fixed at the build

  // ---- The local VM: empty until the first set-up ----
  // Why a set-up failed: the HTTP status and the message to answer with.
  struct setupFailure {
    int status = 500;
    std::string message;
  };
  // Makes the local VM at the first set-up (host must not be empty then)
  // with user as its owner, then gives user the permissions (a user the
  // store did not know gets exactly those) and a home place. Returns the
  // VM server key's SubjectPublicKeyInfo. Set-ups run one at a time; after
  // stop every one fails with 503.
  std::expected<base::Bytes, setupFailure> setupLocalVM(const std::string& host, agentcore::users::UserInfo user,
                                                        uint64_t permissions);
  bool hasLocalVM();
  std::shared_ptr<vmserver::VMServer> VMServer();  // the window's event bridge
  std::shared_ptr<vmserver::Services> vmServices();
  std::shared_ptr<vmcontrol::storage::Store> vmStore();
  base::Bytes vmPubDER();
  std::shared_ptr<vmserver::WebSocketVMServer> wsVMServer();  // the agent socket's server
  std::string mvHost();  // the backend host the first set-up records
  // For a caller that stands in for a set-up (a test): sets that part alone.
  void setMvHost(const std::string& host);
  void setVMServer(std::shared_ptr<vmserver::VMServer> bridge);
  // Runs fn with the services while no set-up, stop or other such call
  // runs; false (fn not run) without a local VM.
  bool withVMServices(const std::function<void(vmserver::Services&)>& fn);
  // The agent socket's server, counted as served until endAgentSocket
  // (stop waits for the last); nullptr, and not counted, without a local VM.
  std::shared_ptr<vmserver::WebSocketVMServer> beginAgentSocket();
  void endAgentSocket();
  // Closes the agent sockets and the bridge, then lets the services and the
  // store go once the last socket has ended. No VM is made after it.
  void closeLocalVM();

  // Answers every request the launcher routes to the running application.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) { httpHandler(w, r); }
  // Closes what the run owns (each resource's stop); never fails (failures
  // are logged).
  base::Status stop();

  // Route handlers.
  void index(base::http::ResponseWriter& w, base::http::Request& r);
  void bundleFiles(base::http::ResponseWriter& w, base::http::Request& r);

 private:
  // Makes the local VM and fills the fields below; on failure they stay empty.
  base::Status createLocalVM(const std::string& host, const agentcore::users::UserInfo& owner) REQUIRES(vmMutex_);

  base::Mutex vmMutex_;
  std::shared_ptr<vmserver::VMServer> VMServer_ GUARDED_BY(vmMutex_);
  std::shared_ptr<vmserver::WebSocketVMServer> wsVMServer_ GUARDED_BY(vmMutex_);
  std::shared_ptr<vmserver::Services> vmServices_ GUARDED_BY(vmMutex_);
  base::Bytes vmPubDER_ GUARDED_BY(vmMutex_);
  std::shared_ptr<vmcontrol::storage::Store> vmStore_ GUARDED_BY(vmMutex_);
  std::string mvHost_ GUARDED_BY(vmMutex_);
  int vmSockets_ GUARDED_BY(vmMutex_) = 0;      // agent sockets served
  base::CondVar vmSocketsEnded_;
  bool vmClosed_ GUARDED_BY(vmMutex_) = false;  // set by closeLocalVM
};

// What a run takes from the launcher object: the run's number, the port
// and address the launcher serves on, the launcher database, and the
// sign-ins, local VM and tunnel factory of its options.
struct RunSettings {
  // Numbers the run; asked only once its bundle has opened, so a bundle
  // that fails uses up no number.
  std::function<uint32_t()> nextID;
  int port = 0;
  std::string baseURL;
  const catalogue::metaCache* cache = nullptr;
  std::shared_ptr<oauth::SignIn> signIn;
  LocalVMOptions localVM;
  proxy::TunnelManagerFactory tunnelManager;  // null: NewTunnelManager
};

// Builds the run's server from the verified bundle and the configuration.
base::Result<std::shared_ptr<appServer>> spawnApplicationServer(RunSettings run, const std::string& bundlePath,
                                                                std::shared_ptr<types::LaunchConfig> config);

// True for the last path element of a content-hashed asset ("main.0123abcd.js").
bool isHashedAsset(std::string_view path);

}  // namespace launcher::app
