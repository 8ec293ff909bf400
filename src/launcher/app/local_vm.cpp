// The run's local VM: its in-memory store, server key, services and the two
// VM servers, made at the first set-up and closed by the run's stop.
#include <cstdio>

#include <fmt/format.h>

#include "agentcore/util/crypto/crypto.h"
#include "base/log.h"
#include "fileops/remote_operators.h"
#include "launcher/app/app_server.h"
#include "localdrives/localdrives.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/backend_client.h"
#include "vmserver/services.h"
#include "vmserver/wails_server.h"
#include "vmserver/websocket_server.h"

namespace launcher::app {
namespace {

namespace crypto = agentcore::util::crypto;
namespace perms = agentcore::permissions;

void progress(const char* line) { base::log::print_stdout(line); }

// How long stop waits for the agent sockets to unwind after closing them.
constexpr auto kSocketsEndWait = std::chrono::seconds(10);
constexpr auto kCloseAgain = std::chrono::milliseconds(50);

}  // namespace

base::Status appServer::createLocalVM(const std::string& host, const agentcore::users::UserInfo& owner) {
  progress("Making DB\n");
  // Shared-cache in-memory names, one pair per run.
  const std::string mainDB = fmt::format("file:memdb{}?mode=memory&cache=shared", id);
  const std::string persistDB = fmt::format("file:persistmemdb{}?mode=memory&cache=shared", id);
  auto store = vmcontrol::storage::MakeStoreForZorurud(persistDB, mainDB, nullptr);
  if (!store) return base::fail(base::Error::wrap("failed to create store", store.error()));
  progress("DB created\n");

  auto key = crypto::GenerateRSAKey(2048);
  if (!key) return base::fail(base::Error::wrap("failed to generate key", key.error()));

  vmserver::ServicesOptions options;
  options.environment = vmserver::DefaultServicesEnvironment(localVM.letters);
  auto services =
      vmserver::NewServices(*store, std::make_shared<agentcore::users::UserInfo>(owner), host, std::move(options));

  const std::string roots = localVM.backendCACertsPEM;
  auto bridge = std::make_shared<vmserver::WailsVMServer>(
      services,
      [roots](const std::string& h) { return vmserver::NewMorvaneBackend(h, std::chrono::seconds(120), roots); },
      localVM.channelLimits);
  auto wsServer = std::make_shared<vmserver::WebSocketVMServer>(
      services, *key, [roots](const std::string& h) { return vmserver::NewMorvaneBackend(h, {}, roots); });
  wsServer->iterations = localVM.handshakeIterations;
  wsServer->limits = localVM.channelLimits;

  auto pub = key->Public();
  auto der = pub ? crypto::KeyToDER(*pub) : base::Result<base::Bytes>(base::fail(pub.error()));
  if (!der) {
    bridge->Close();
    return base::fail(base::Error::wrap("failed to DER encode server key", der.error()));
  }

  // The registry is this VM's own and locked by itself; no agent socket of
  // the run exists yet.
  if (services->Registry)
    fileops::RegisterRemoteFileOperators(*services->Registry, oauthManager, localVM.transfers);
  else
    base::log::printf("the local VM has no file-operator registry: account drives are not served\n");

  VMServer_ = std::move(bridge);
  wsVMServer_ = std::move(wsServer);
  vmServices_ = std::move(services);
  vmPubDER_ = std::move(*der);
  vmStore_ = std::move(*store);
  mvHost_ = host;
  progress("Server created\n");
  return {};
}

void appServer::closeLocalVM() {
  std::shared_ptr<vmserver::VMServer> bridge;
  std::shared_ptr<vmserver::WebSocketVMServer> sockets;
  std::shared_ptr<vmserver::Services> services;
  std::shared_ptr<vmcontrol::storage::Store> store;
  {
    base::MutexLock lock(vmMutex_);
    vmClosed_ = true;
    if (VMServer_) VMServer_->Close();
    bridge = std::move(VMServer_);
    sockets = std::move(wsVMServer_);
    services = std::move(vmServices_);
    store = std::move(vmStore_);
    vmPubDER_.clear();
    // A socket upgraded just before may reach the server after a close:
    // closing again until the last has ended catches it.
    auto giveUp = std::chrono::steady_clock::now() + kSocketsEndWait;
    while (sockets) {
      sockets->CloseZorurudions();
      if (vmSocketsEnded_.wait_for(lock, kCloseAgain, [this]() REQUIRES(vmMutex_) { return vmSockets_ == 0; })) break;
      if (std::chrono::steady_clock::now() >= giveUp) {
        base::log::printf("agent sockets still open after the local VM was closed: {}\n", vmSockets_);
        break;
      }
    }
  }
  // The last references: the bridge joins its event tasks, the services
  // stop their workers, then the store closes both databases.
  bridge.reset();
  sockets.reset();
  services.reset();
  store.reset();
}

std::expected<base::Bytes, appServer::setupFailure> appServer::setupLocalVM(const std::string& host,
                                                                            agentcore::users::UserInfo user,
                                                                            uint64_t permissions) {
  base::MutexLock lock(vmMutex_);
  // A set-up that raced the run's stop would leave a VM nobody closes.
  if (vmClosed_) return std::unexpected(setupFailure{503, "the application has stopped"});
  if (!VMServer_) {
    if (host.empty()) return std::unexpected(setupFailure{400, "morvaneHost field is blank"});
    if (auto st = createLocalVM(host, user); !st)
      return std::unexpected(setupFailure{500, "error initializing local VM: " + st.error().text()});
  }
  // The store gives a user it creates every permission; a set-up user gets
  // the set-up's bits, not the right to manage users or stop the VM.
  const bool known = static_cast<bool>(vmStore_->GetUserByID(user.ID));
  auto st = vmStore_->UserCreateOrUpdatePermissions(user);
  if (st && !known) st = vmStore_->SetUserPermissions(user.ID, perms::Permission(permissions));
  if (!st) {
    base::log::print_stdout("failed to add user permissions: " + st.error().text());
    return std::unexpected(setupFailure{500, "failed to add user permissions"});
  }
  auto home = localdrives::StoreHome(vmStore_);
  if (auto st = localdrives::SetupHomePlace(*home, user, localdrives::HomeFolderFromEnvironment(localVM.letters));
      !st)
    base::log::printf("failed to setup place for user home: {}\n", st.error().text());
  return vmPubDER_;
}

bool appServer::hasLocalVM() {
  base::MutexLock lock(vmMutex_);
  return vmServices_ != nullptr;
}

std::shared_ptr<vmserver::VMServer> appServer::VMServer() {
  base::MutexLock lock(vmMutex_);
  return VMServer_;
}

std::shared_ptr<vmserver::Services> appServer::vmServices() {
  base::MutexLock lock(vmMutex_);
  return vmServices_;
}

std::shared_ptr<vmcontrol::storage::Store> appServer::vmStore() {
  base::MutexLock lock(vmMutex_);
  return vmStore_;
}

base::Bytes appServer::vmPubDER() {
  base::MutexLock lock(vmMutex_);
  return vmPubDER_;
}

std::string appServer::mvHost() {
  base::MutexLock lock(vmMutex_);
  return mvHost_;
}

void appServer::setMvHost(const std::string& host) {
  base::MutexLock lock(vmMutex_);
  mvHost_ = host;
}

void appServer::setVMServer(std::shared_ptr<vmserver::VMServer> bridge) {
  base::MutexLock lock(vmMutex_);
  VMServer_ = std::move(bridge);
}

std::shared_ptr<vmserver::WebSocketVMServer> appServer::wsVMServer() {
  base::MutexLock lock(vmMutex_);
  return wsVMServer_;
}

bool appServer::withVMServices(const std::function<void(vmserver::Services&)>& fn) {
  base::MutexLock lock(vmMutex_);
  if (!vmServices_) return false;
  fn(*vmServices_);
  return true;
}

std::shared_ptr<vmserver::WebSocketVMServer> appServer::beginAgentSocket() {
  base::MutexLock lock(vmMutex_);
  if (wsVMServer_) ++vmSockets_;
  return wsVMServer_;
}

void appServer::endAgentSocket() {
  base::MutexLock lock(vmMutex_);
  --vmSockets_;
  vmSocketsEnded_.notify_all();
}

}  // namespace launcher::app
