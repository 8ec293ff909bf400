#include "vmserver/services.h"

#include <cstdio>

#include "base/log.h"
#include "vmcontrol/handlers/access_directories.h"
#include "vmcontrol/handlers/drives.h"
#include "vmcontrol/handlers/fs.h"

namespace vmserver {
namespace {

namespace conn = vmcontrol::connection;
namespace handlers = vmcontrol::handlers;

// Stands in the table for a service whose factory failed.
class serviceFailedHandler : public conn::Handler {
 public:
  explicit serviceFailedHandler(base::Error err) : err_(std::move(err)) {}
  void Handle(conn::Request r) override { r.Error(conn::ServiceStartFailed(r.Type, err_)); }
  std::vector<std::string> Methods() override { return {}; }

 private:
  base::Error err_;
};

class storeRepair : public handlers::DBRepairer {
 public:
  explicit storeRepair(std::shared_ptr<vmcontrol::storage::Store> s) : s_(std::move(s)) {}
  base::Status RepairDB() override { return s_->RepairDB(); }

 private:
  std::shared_ptr<vmcontrol::storage::Store> s_;
};

}  // namespace

Services::~Services() {
  // The worker and the look-up end here even while a connection still
  // holds a copy of the table.
  if (um_) um_->Stop();
  if (core_) core_->WaitDomainLookup();
}

void Services::AddService(const std::string& name, const ServiceFactory& factory) {
  auto made = factory();
  if (!made) Handlers[name] = std::make_shared<serviceFailedHandler>(made.error());
  else Handlers[name] = *made;
}

std::shared_ptr<Services> NewServices(std::shared_ptr<vmcontrol::storage::Store> store,
                                      std::shared_ptr<agentcore::users::UserInfo> owner, std::string host,
                                      ServicesOptions options) {
  auto s = std::make_shared<Services>();
  s->Store = store;
  s->Owner = owner;
  s->Host = std::move(host);

  auto environment = options.environment ? options.environment : DefaultServicesEnvironment();
  ServicesParts parts = environment(store, *owner);
  auto users = std::shared_ptr<vmcontrol::users::UsersManager>(
      vmcontrol::users::NewUsersManager(nullptr, store, store, *owner, {}));

  s->Handlers["accessDirectories"] =
      std::make_shared<handlers::AccessDirectoriesHandler>(parts.accessDirectories, parts.driveManager);
  s->Handlers["drives"] = std::make_shared<handlers::DriveHandler>(parts.driveManager);
  s->Handlers["fs"] = handlers::NewFSHandler(parts.fileSystem, parts.pathResolver);
  s->um_ = handlers::NewUserManagementHandler(owner, parts.accessDirectories, parts.driveManager, users);
  s->Handlers["um"] = s->um_;

  auto coreOptions = std::move(options.core);
  if (!coreOptions.store) coreOptions.store = std::make_shared<storeRepair>(store);
  s->core_ = handlers::NewCoreHandler("", "", "", [] {}, parts.driveManager, std::move(coreOptions));
  s->core_->AddServices(s->Handlers);
  s->Handlers["core"] = s->core_;

  // The store answers a new owner row with every permission bit; the owner
  // the services act for keeps the bits it was given.
  agentcore::users::UserInfo stored = *owner;
  if (auto st = store->UserCreateOrUpdatePermissions(stored); !st) {
    base::log::print_stdout("failed to add user permissions: " + st.error().text());
  }
  if (parts.refreshDriveInformation)
    if (auto st = parts.refreshDriveInformation(); !st)
      base::log::printf("failed to refresh drive information: {}", st.error().text());
  if (parts.setupHomePlace)
    if (auto st = parts.setupHomePlace(); !st)
      base::log::printf("failed to setup place for user home: {}", st.error().text());

  s->DriveManager = parts.driveManager;
  s->Registry = parts.registry;
  return s;
}

}  // namespace vmserver
