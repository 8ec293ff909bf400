// The hook command manager: when an agent event happens (a user logs in, a
// drive or the home drive is attached, the VPN connects), the actions bound
// to it run their configured shell commands as root or as the user
// concerned, every time or until one run has succeeded, waited for or in the
// background. An action may require other events first; its runs then wait,
// per user, until the last required event has arrived.
//
// Event parameters are substituted into command texts ("@:name:") as single
// shell words.
//
// Threading: Trigger may be called from any thread; one trigger runs at a
// time and its waited-for commands run while it holds the lock. Background
// commands run on tasks the manager joins when it goes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentcore/users/users.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "vmcontrol/drives/drive.h"
#include "vmcontrol/util/commandrunner/commandrunner.h"

namespace vmcontrol::hooks {

using eventName = std::string;
using actionName = std::string;
using Parameters = std::map<std::string, std::string>;

struct action {
  eventName trigger;
  std::vector<eventName> required;  // the only field consulted when an event fires
};

// Group name (an action name, or one followed by "-async") to command key
// to command text.
using CommandTable = std::map<std::string, std::map<std::string, std::string>>;

// What the manager needs of the agent store.
class EventStore {
 public:
  virtual ~EventStore() = default;
  virtual base::Status MarkEventAsCompleted(const std::string& eventName) = 0;
  virtual base::Status LogCommandStatus(const std::string& username, const std::string& commandName,
                                        std::chrono::system_clock::time_point date, int64_t exitCode) = 0;
  virtual base::Result<bool> GetCommandStatus(const std::string& username, const std::string& commandName) = 0;
};

using DriveEventHandler = std::function<base::Status(const drives::Drive&)>;
using UserEventHandler = std::function<base::Status(const agentcore::users::UserInfo&)>;
using GroupEventHandler = std::function<base::Status(const agentcore::users::Group&)>;
using GenericEventHandler = std::function<base::Status()>;

template <class H>
struct NamedHandler {
  std::string Name;
  H Handler;
};

struct HookDispatcher {
  std::vector<NamedHandler<DriveEventHandler>> homeDriveAttached, driveAttached;
  std::vector<NamedHandler<UserEventHandler>> userAdded, userRemoved, userPWChanged, userLoggedIn;
  std::vector<NamedHandler<GroupEventHandler>> groupAdded, groupRemoved, groupUpdated;
  std::vector<NamedHandler<GenericEventHandler>> vpnZoruruded;
};

class CManager;

struct event {
  // Adds this event's holder to its dispatcher list; the holder triggers
  // the event on manager.
  std::function<void(HookDispatcher& dispatcher, CManager& manager)> subscriptor;
};

// The hookable events: "user_logged_in", "home_drive_attached",
// "drive_attached", "vpn_connected".
const std::map<eventName, event>& HookableEvents();

struct CManagerConfig {
  CommandTable rootCommands, rootOnceCommands, userCommands, userOnceCommands;
  std::map<actionName, action> actions;
  std::map<eventName, std::vector<actionName>> eventActions;
};

class CManager {
 public:
  // runner and store must outlive the manager.
  CManager(util::commandrunner::IRunCommand& runner, EventStore& store, CManagerConfig config);
  ~CManager();
  CManager(const CManager&) = delete;
  CManager& operator=(const CManager&) = delete;

  void Trigger(const eventName& name, const Parameters& params);
  // Joins the background commands started so far.
  void Wait();

 private:
  void runCommands(const actionName& act, const Parameters& params);
  std::vector<base::Error> runRootCommands(const actionName& act, const Parameters& params);
  std::vector<base::Error> runUserCommands(const actionName& act, const Parameters& params);
  bool requirementsMet(const actionName& act) const REQUIRES(triggerLock_);
  bool hasSucceeded(const std::string& statusUser, const std::string& key);
  void runWaited(const std::string& key, const std::string& command, const std::string& account,
                 const std::string& statusUser, const char* logFailure, std::vector<base::Error>& errors);
  void runInBackground(const std::string& command, const std::string& account);

  util::commandrunner::IRunCommand& runner_;
  EventStore& eventStore_;
  const CManagerConfig config_;
  base::Mutex triggerLock_;
  std::map<eventName, bool> completedEvents_ GUARDED_BY(triggerLock_);
  std::map<actionName, std::map<std::string, Parameters>> pendingParams_ GUARDED_BY(triggerLock_);
  base::TaskGroup background_;
};

// Replaces every "@:<name>:" of command by the parameter's value, quoted as
// one shell word.
std::string parseCommand(const std::string& command, const Parameters& params);

}  // namespace vmcontrol::hooks

namespace vmcontrol::storage {
class Store;
}
namespace vmcontrol::hooks {
// The agent store as the manager's event store; store must outlive it.
std::unique_ptr<EventStore> StoreEvents(storage::Store& store);
}  // namespace vmcontrol::hooks
