/*
 * Runs configured shell commands in response to agent events. A subscriptor from HookableEvents
 * puts a handler on a dispatcher list; when called, the handler turns its event into parameters
 * and calls Trigger. Trigger records the event, then runs each bound action or parks it until its
 * required events have occurred. Running an action means going through its root command groups
 * and, if the event names a user, its user groups. Waited commands leave a status in the event
 * store, which the once groups consult before running.
 */
#include "vmcontrol/hooks/hooks.h"

#include "agentcore/logger/logger.h"
#include "vmcontrol/storage/store.h"

namespace vmcontrol::hooks {
namespace {

agentcore::logger::Logger& log() { return agentcore::logger::GetLogger(); }

// One word for /bin/sh, whatever the value holds.
std::string shellWord(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
    // added and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Null means the action has no commands in this table. The pointer refers into the table itself,
// which for the callers is the constant configuration.
const std::map<std::string, std::string>* group(const CommandTable& table, const std::string& name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// A missing parameter reads as empty, which runCommands takes to mean that no user is concerned.
std::string param(const Parameters& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// Forwards to the agent store, so that CManager depends only on the EventStore interface.
class storeEvents : public EventStore {
 public:
  explicit storeEvents(storage::Store& s) : s_(s) {}
  base::Status MarkEventAsCompleted(const std::string& eventName) override { return s_.MarkEventAsCompleted(eventName); }
  base::Status LogCommandStatus(const std::string& username, const std::string& commandName,
                                std::chrono::system_clock::time_point date, int64_t exitCode) override {
    return s_.LogCommandStatus(username, commandName, date, exitCode);
  }
  base::Result<bool> GetCommandStatus(const std::string& username, const std::string& commandName) override {
    return s_.GetCommandStatus(username, commandName);
  }

 private:
  storage::Store& s_;
};

}  // namespace

std::unique_ptr<EventStore> StoreEvents(storage::Store& store) { return std::make_unique<storeEvents>(store); }

std::string parseCommand(const std::string& command, const Parameters& params) {
  std::string out = command;
  for (const auto& [name, value] : params) {
    const std::string placeholder = "@:" + name + ":";
    const std::string word = shellWord(value);
    // The search resumes behind the inserted word. Resuming at pos would never end for a value
    // that contains its own placeholder. A placeholder with no matching parameter stays in the
    // text.
    for (size_t pos = out.find(placeholder); pos != std::string::npos; pos = out.find(placeholder, pos + word.size()))
      out.replace(pos, placeholder.size(), word);
  }
  return out;
}

const std::map<eventName, event>& HookableEvents() {
  // The handlers keep a reference to the manager, so it must outlive the dispatcher lists they are
  // added to. They return success whatever the commands did, because Trigger reports nothing back.
  static const std::map<eventName, event> table{
      {"user_logged_in", {[](HookDispatcher& d, CManager& m) {
         d.userLoggedIn.push_back({"UserLoggedInActions", [&m](const agentcore::users::UserInfo& u) {
                                     // The only event in this table that passes "user", and so the
                                     // only one that can start user commands directly.
                                     m.Trigger("user_logged_in", {{"user", u.AccountName}});
                                     return base::Status{};
                                   }});
       }}},
      {"home_drive_attached", {[](HookDispatcher& d, CManager& m) {
         d.homeDriveAttached.push_back({"HomeDriveAttachedActions", [&m](const drives::Drive&) {
                                          m.Trigger("home_drive_attached", {});
                                          return base::Status{};
                                        }});
       }}},
      {"drive_attached", {[](HookDispatcher& d, CManager& m) {
         d.driveAttached.push_back({"DriveAttachedActions", [&m](const drives::Drive& drive) {
                                      m.Trigger("drive_attached", {{"driveName", drive.Name},
                                                                   {"driveSlot", std::to_string(drive.DiskNum)},
                                                                   {"driveType", drive.DriveType}});
                                      return base::Status{};
                                    }});
       }}},
      {"vpn_connected", {[](HookDispatcher& d, CManager& m) {
         d.vpnZoruruded.push_back({"VPNZorurudedActions", [&m]() {
                                     m.Trigger("vpn_connected", {});
                                     return base::Status{};
                                   }});
       }}},
  };
  return table;
}

CManager::CManager(util::commandrunner::IRunCommand& runner, EventStore& store, CManagerConfig config)
    : runner_(runner), eventStore_(store), config_(std::move(config)) {}

// Background tasks use runner_ through this, so they must finish before the members are destroyed.
CManager::~CManager() { background_.join_all(); }

void CManager::Wait() { background_.join_all(); }

bool CManager::requirementsMet(const actionName& act) const {
  auto it = config_.actions.find(act);
  // An action without a configuration entry has no requirements and runs at once.
  if (it == config_.actions.end()) return true;
  for (const auto& req : it->second.required) {
    auto done = completedEvents_.find(req);
    if (done == completedEvents_.end() || !done->second) return false;
  }
  return true;
}

void CManager::Trigger(const eventName& name, const Parameters& params) {
  base::MutexLock lock(triggerLock_);
  // Set before the requirements are checked, so an action that lists its own trigger as required
  // is not held back by it. The flag is never cleared: an event counts as completed for the
  // manager's lifetime, even if the store write below fails.
  completedEvents_[name] = true;
  if (auto st = eventStore_.MarkEventAsCompleted(name); !st)
    log().Error("cManager: failed to mark event {} as completed with error {}", name, st.error().text());
  if (auto it = config_.eventActions.find(name); it != config_.eventActions.end()) {
    for (const auto& act : it->second) {
      // Parked parameters are keyed by action and user, with an empty key when there is no user. A
      // repeated event for the same pair overwrites them, so the action runs once for that user
      // when released, with the latest parameters.
      if (requirementsMet(act)) runCommands(act, params);
      else pendingParams_[act][param(params, "user")] = params;
    }
  }
  // This event may be the last one that other actions were waiting for, so the whole pending map
  // is checked and not just the actions bound to it.
  for (auto it = pendingParams_.begin(); it != pendingParams_.end();) {
    if (!requirementsMet(it->first)) {
      ++it;
      continue;
    }
    // Each user's run gets the parameters saved for it, not those of the releasing event. Say an
    // action bound to user_logged_in requires vpn_connected: anna logs in and is parked, then the
    // VPN connects without parameters, and the action runs with user "anna".
    for (const auto& [_, waiting] : it->second) runCommands(it->first, waiting);
    // erase returns the next entry, which keeps the loop valid, and dropping the entry stops the
    // next trigger from running it again.
    it = pendingParams_.erase(it);
  }
}

void CManager::runCommands(const actionName& act, const Parameters& params) {
  (void)runRootCommands(act, params);
  // Root commands go first. The collected errors are dropped here, as runWaited has already logged
  // them.
  if (!param(params, "user").empty()) (void)runUserCommands(act, params);
}

bool CManager::hasSucceeded(const std::string& statusUser, const std::string& key) {
  auto done = eventStore_.GetCommandStatus(statusUser, key);
  // An unreadable status counts as not succeeded, so a once command is run again rather than
  // skipped.
  if (!done) {
    log().Error("Failed to get commandLog for command {} with error: {}", key, done.error().text());
    return false;
  }
  return *done;
}

void CManager::runWaited(const std::string& key, const std::string& command, const std::string& account,
                         const std::string& statusUser, const char* logFailure, std::vector<base::Error>& errors) {
  auto result = runner_.RunAndCaptureExitCode(command, account);
  if (result.Err) {
    log().Error("Error at excecuting command {}: {}", command, result.Err->text());
    errors.push_back(*result.Err);
  }
  // Written even when the run reported an error, and under the same user and key that hasSucceeded
  // asks for. The action is not part of that pair, so command keys should be distinct across
  // actions.
  if (auto st = eventStore_.LogCommandStatus(statusUser, key, std::chrono::system_clock::now(), result.ExitCode); !st)
    log().Error("{}: failed to log command status with error {}", logFailure, st.error().text());
}

void CManager::runInBackground(const std::string& command, const std::string& account) {
  // The strings are copied into the task because the caller's expanded command is a temporary.
  background_.spawn([this, command, account] { runner_.Run(command, account); });
}

std::vector<base::Error> CManager::runRootCommands(const actionName& act, const Parameters& params) {
  std::vector<base::Error> errors;
  // Keeps root runs apart from the user's own in the store: "anna" gives "anna_as_root", and an
  // event without a user gives "_as_root".
  const std::string statusUser = param(params, "user") + "_as_root";
  const std::string async = act + "-async";
  auto expandAndLog = [&](const std::string& key, const std::string& command) {
    std::string cmd = parseCommand(command, params);
    log().Debug("Running root command: {}:{}", key, cmd);
    return cmd;
  };
  // For action "mount" the waited commands are in group "mount" and the background ones in
  // "mount-async". Within a group they run in key order, and a failed command does not stop those
  // after it.
  if (auto* g = group(config_.rootCommands, act))
    for (const auto& [key, command] : *g) runWaited(key, expandAndLog(key, command), "", statusUser, "runAsRoot", errors);
  if (auto* g = group(config_.rootCommands, async))
    for (const auto& [key, command] : *g) runInBackground(expandAndLog(key, command), "");
  if (auto* g = group(config_.rootOnceCommands, act))
    for (const auto& [key, command] : *g)
      if (!hasSucceeded(statusUser, key)) runWaited(key, expandAndLog(key, command), "", statusUser, "runAsRoot", errors);
  if (auto* g = group(config_.rootOnceCommands, async))
    for (const auto& [key, command] : *g)
      if (!hasSucceeded(statusUser, key)) runInBackground(expandAndLog(key, command), "");
  return errors;
}

// Follows the same four steps as runRootCommands, but runs under the user's account and records
// the status under the plain user name. runCommands calls it only with a non-empty user, since
// runRootCommands passes an empty account for its own runs.
std::vector<base::Error> CManager::runUserCommands(const actionName& act, const Parameters& params) {
  std::vector<base::Error> errors;
  const std::string user = param(params, "user");
  const std::string async = act + "-async";
  auto expandAndLog = [&](const std::string& key, const std::string& command) {
    log().Debug("Running user command: {}", key);
    return parseCommand(command, params);
  };
  if (auto* g = group(config_.userCommands, act))
    for (const auto& [key, command] : *g) runWaited(key, expandAndLog(key, command), user, user, "runAsUser", errors);
  if (auto* g = group(config_.userCommands, async))
    for (const auto& [key, command] : *g) runInBackground(expandAndLog(key, command), user);
  if (auto* g = group(config_.userOnceCommands, act))
    for (const auto& [key, command] : *g)
      if (!hasSucceeded(user, key)) runWaited(key, expandAndLog(key, command), user, user, "runAsUser", errors);
  if (auto* g = group(config_.userOnceCommands, async))
    for (const auto& [key, command] : *g)
      if (!hasSucceeded(user, key)) runInBackground(expandAndLog(key, command), user);
  return errors;
}

}  // namespace vmcontrol::hooks
