// The assembled agent services of one local VM: the five request services
// ("core", "drives", "fs", "accessDirectories", "um") over the drive,
// access-directory and file-system managers, shared by the WebSocket and
// the event-bridge servers.
//
// Threading: the handler table is complete before any server exists and
// only read afterwards; AddService must run before a connection is handed
// to a server. Dropping the record stops the "um" worker and joins the
// domain look-up of "core".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agentcore/files/fileops/fileoperator.h"
#include "base/error.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/handlers/core.h"
#include "vmcontrol/handlers/managers.h"
#include "vmcontrol/handlers/um.h"
#include "vmcontrol/policy/policy.h"
#include "vmcontrol/storage/store.h"
#include "vmcontrol/users/manager.h"

namespace vmserver {

using HandlerTable = std::map<std::string, std::shared_ptr<vmcontrol::connection::Handler>>;
using ServiceFactory = std::function<base::Result<std::shared_ptr<vmcontrol::connection::Handler>>()>;

// The managers the services stand on, and the two start-up steps that touch
// the computer. DefaultServicesEnvironment builds the agent's own.
struct ServicesParts {
  std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> driveManager;
  std::shared_ptr<vmcontrol::accessdirectories::AccessDirectoriesManager> accessDirectories;
  std::shared_ptr<vmcontrol::fs::FileSystem> fileSystem;
  std::function<base::Status()> refreshDriveInformation;
  std::function<base::Status()> setupHomePlace;
  // The drive manager's operator factories, for drive types added later.
  std::shared_ptr<agentcore::files::fileops::FileOperatorRegistry> registry;
  // Where the file requests' paths lead; none: the "fs" service checks their text only.
  std::shared_ptr<vmcontrol::policy::PathResolver> pathResolver;
};
using ServicesEnvironment = std::function<ServicesParts(const std::shared_ptr<vmcontrol::storage::Store>& store,
                                                        const agentcore::users::UserInfo& owner)>;

struct ServicesOptions {
  ServicesEnvironment environment;             // DefaultServicesEnvironment() when unset
  vmcontrol::handlers::CoreOptions core;       // the core service's seams (domain look-up, exit)
};

class Services {
 public:
  Services() = default;
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Calls factory; a failure stands in the table as a service that answers
  // every request "service-failed". Replaces an entry of the same name.
  void AddService(const std::string& name, const ServiceFactory& factory);

  HandlerTable Handlers;
  std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> DriveManager;
  std::shared_ptr<agentcore::files::fileops::FileOperatorRegistry> Registry;  // none when the environment gave none
  std::shared_ptr<vmcontrol::storage::Store> Store;
  std::shared_ptr<agentcore::users::UserInfo> Owner;
  std::string Host;

 private:
  friend std::shared_ptr<Services> NewServices(std::shared_ptr<vmcontrol::storage::Store>,
                                               std::shared_ptr<agentcore::users::UserInfo>, std::string,
                                               ServicesOptions);
  std::shared_ptr<vmcontrol::handlers::UserManagementHandler> um_;
  std::shared_ptr<vmcontrol::handlers::CoreHandler> core_;
};

// Builds the services. Nothing fails: the owner's write to the store, the
// drive discovery and the home place only report their failures.
std::shared_ptr<Services> NewServices(std::shared_ptr<vmcontrol::storage::Store> store,
                                      std::shared_ptr<agentcore::users::UserInfo> owner, std::string host,
                                      ServicesOptions options = {});

// The agent's managers over store: drive manager with the mount manager,
// access directories, annotations and the file system; drive discovery
// over letters (the machine's when empty) and home from the environment.
// Requests that are not elevated act through per-user processes of this
// executable (its "-rizozaZoza" mode), one per account, each running as
// the signed-in user who runs the agent, with their sockets in
// platform::paths::RuntimeDir()'s "rozazuz".
ServicesEnvironment DefaultServicesEnvironment(std::map<char, std::string> letters = {});

}  // namespace vmserver
