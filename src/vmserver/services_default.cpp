// The agent's own managers behind the services.
#include "localdrives/localdrives.h"
#include "platform/paths/paths.h"
#include "vmcontrol/acls/driver.h"
#include "vmcontrol/crud/crud.h"
#include "vmcontrol/drives/mounter/mounter.h"
#include "vmcontrol/files/fileops/native.h"
#include "vmcontrol/fs/user_fs.h"
#include "vmcontrol/policy/policy.h"
#include "vmcontrol/storage/manager_stores.h"
#include "vmserver/services.h"

namespace vmserver {

namespace vc = vmcontrol;

// An empty letter map is replaced once, here, and the result is captured by value. The managers
// and both start-up steps built by one call therefore see the same letters.
ServicesEnvironment DefaultServicesEnvironment(std::map<char, std::string> letters) {
  if (letters.empty()) letters = localdrives::DefaultLetters();
  return [letters](const std::shared_ptr<vc::storage::Store>& store, const agentcore::users::UserInfo& owner) {
    // One mapping from letters to host paths is passed to the file operators, the per-user
    // processes, mounts, drives, links and the path resolver. If they were built from different
    // maps, a path checked by one could lead elsewhere in another.
    platform::paths::HostPathMapper mapper(letters);
    auto runner = std::shared_ptr<vc::util::commandrunner::IRunCommand>(vc::util::commandrunner::NewCommandRunner());
    auto security = platform::security::NewSimulatedSecurity();
    vmcontrol::files::fileops::NativeDeps native;
    native.commandRunner = runner;
    native.aclsPermissionsDriver = vc::acls::NewACLsPermissionsDriver(runner, security);
    native.security = security;
    native.mapper = mapper;
    // The agent runs as the signed-in user: that user's own rights are what
    // a request that is not elevated gets.
    vc::fs::UserFileSystemOptions perUser;
    perUser.mapper = mapper;
    perUser.socketFolder = platform::paths::RuntimeDir() + "/rozazuz";
    perUser.asAgentUser = true;
    // This has to be set before the factory below is registered. The lambda copies native, so a
    // later change to it would not reach the operators.
    native.userFileSystems = vc::fs::NewUserFileSystems(perUser);
    auto registry = std::make_shared<agentcore::files::fileops::FileOperatorRegistry>();
    registry->RegisterFileOperator("native", [native](const base::json::Value&) {
      return vmcontrol::files::fileops::NewNativeFileOperator(native);
    });

    vmcontrol::drives::mounter::MounterEnvironment mounting;
    mounting.mapper = mapper;
    auto mountManager = vmcontrol::drives::mounter::NewMountManager(mounting);
    vmcontrol::drives::drivemanager::DriveEnvironment driveEnv;
    // The drive manager is given the same registry that goes out in parts.registry, which is how a
    // factory registered afterwards can serve it.
    driveEnv.registry = registry;
    driveEnv.mapper = mapper;
    driveEnv.runner = runner;
    // Built before the access directories, the file system and the path resolver, since all three
    // take it.
    auto driveManager = vmcontrol::drives::drivemanager::NewDriveManager(
        vmcontrol::storage::StoreDrives(store), mountManager, vmcontrol::storage::StoreGroups(store), owner, driveEnv);
    vc::accessdirectories::LinkEnvironment links;
    links.mapper = mapper;
    auto accessDirectories =
        vc::accessdirectories::NewAccessDirectoriesManager(owner, vmcontrol::storage::StoreAccessDirectories(store),
                                                           driveManager, vmcontrol::storage::StoreUsers(store), links);
    // The SQLite URI names a shared in-memory database, so annotations are gone once its last
    // connection closes. Connections in this process that use the same name share its content.
    auto annotations = vc::crud::NewAnnotationsManager(vc::crud::NewCrudManager(
        std::make_shared<vc::crud::CrudStore>("file:persistmemdb?mode=memory&cache=shared")));
    auto fileSystem = vc::fs::NewFileSystem(driveManager, vc::fs::ParentLookupOf(accessDirectories),
                                            vc::fs::AnnotationStatsOf(annotations), vc::fs::StoreUsers(store),
                                            vmcontrol::storage::StoreGroups(store), owner);

    ServicesParts parts;
    parts.driveManager = driveManager;
    parts.accessDirectories = accessDirectories;
    parts.fileSystem = fileSystem;
    parts.registry = registry;
    parts.pathResolver = vc::policy::NewPathResolver(driveManager, mapper);
    // Volumes are looked up when the step runs, not while the managers are built.
    parts.refreshDriveInformation = [driveManager, letters] {
      auto volumes = localdrives::HostVolumes(letters);
      return localdrives::RefreshDriveInformation(*driveManager, *volumes);
    };
    // owner arrives as a reference, so the step keeps its own copy and may run after this call has
    // returned.
    parts.setupHomePlace = [store, owner, letters] {
      auto home = localdrives::StoreHome(store);
      return localdrives::SetupHomePlace(*home, owner, localdrives::HomeFolderFromEnvironment(letters));
    };
    return parts;
  };
}

}  // namespace vmserver
