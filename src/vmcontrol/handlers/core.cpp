/*
 * Answers questions about the agent itself, and stops it or repairs its database on request. The
 * constructor takes over the settings, reads the host name and starts a thread that finds the
 * domain name; AddServices and AddInitErrors then fill in what service_info reports. rows() ties
 * each method name to a permission and the code that answers it. A mutex guards the system
 * information, which the background thread writes to, and the destructor waits for that thread.
 */
#include "vmcontrol/handlers/core.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agentcore/logger/logger.h"
#include "agentcore/util/errors.h"
#include "vmcontrol/handlers/caller.h"
#include "vmcontrol/handlers/sshd_config.h"

namespace vmcontrol::handlers {
namespace {

using base::msgpack::Value;
using connection::Request;
namespace perms = agentcore::permissions;

// One entry per bit of PermAll, named without the "Perm" prefix.
std::vector<permissionInfo> permissionTable() {
  std::vector<permissionInfo> out;
  // Runs up to the highest set bit without skipping clear ones: a mask of 5 would give bits 0, 1
  // and 2, as 1, 2 and 4 are at most 5 and 8 is not.
  for (int bit = 0; (uint64_t{1} << bit) <= perms::PermAll.Value(); ++bit) {
    uint64_t value = uint64_t{1} << bit;
    std::string name = perms::Permission(value).String();
    if (name.rfind("Perm", 0) == 0) name.erase(0, 4);
    out.push_back({bit, value, name});
  }
  return out;
}

}  // namespace

ZR_DEFINE_CODED_ERROR(ErrTermStopped, "term-stopped", "terminal application not running")
ZR_DEFINE_CODED_ERROR(ErrTermRunning, "term-running", "terminal application still running")
ZR_DEFINE_CODED_ERROR(ErrTermDNE, "term-dne", "terminal does not exist or owned by another user")
ZR_DEFINE_CODED_ERROR(ErrTermBadScrollback, "term-bad-scrollback", "bad scrollback amount specified")
ZR_DEFINE_CODED_ERROR(ErrTermBadSize, "term-bad-size", "bad terminal size specified")
const base::Error& ErrPermissionDenied() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const base::Error e("vevududevozed: permission denied");
  return e;
}

std::string PowershellDomainName(util::commandrunner::IRunCommand& runner) {
  // Only the output counts; a failure leaves whatever was printed.
  auto out = util::commandrunner::runScriptWithOutput(kDomainScript, "powershell", "vmc-script-*.ps1", false, runner,
                                                      util::commandrunner::kPowershellInterpreter);
  return out.Output;
}

// Takes what follows the first dot of the host name: "web1.corp.example" gives "corp.example".
// Without a dot it reads the resolver file; a file that can't be opened yields no lines and so an
// empty result.
std::string DNSDomainName(const std::string& hostName, const std::string& resolvConfPath) {
  if (auto dot = hostName.find('.'); dot != std::string::npos) return hostName.substr(dot + 1);
  std::ifstream in(resolvConfPath);
  std::string line, search;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    // A domain line wins at once, even after a search line. Search is a fallback: "search
    // a.example b.example" yields "a.example" if no domain line follows, and later search lines
    // are ignored.
    if (key == "domain" && !value.empty()) return value;
    if (key == "search" && search.empty()) search = value;
  }
  return search;
}

CoreHandler::CoreHandler(std::string release, std::string subvariant, std::string config,
                         std::function<void()> stopper, std::shared_ptr<DriveManager> driveManager,
                         CoreOptions options)
    : version_(std::move(options.version)),
      release_(std::move(release)),
      subvariant_(std::move(subvariant)),
      config_(std::move(config)),
      stopper_(std::move(stopper)),
      driveManager_(std::move(driveManager)),
      store_(std::move(options.store)),
      fileSystemConfig_(std::move(options.fileSystemConfig)),
      systemCapabilities_(options.capabilities),
      exit_(options.exitProcess ? std::move(options.exitProcess) : [](int status) {
        // Not fflush(nullptr): it would wait for the lock of an input
        // stream that another thread is blocked reading.
        std::fflush(stdout);
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, so the two output streams are flushed by
        // hand first.
        std::_Exit(status);
      }),
      methods_(rows()) {
  systemCapabilities_.FileSystemElevated = true;
  // getSystemInfo: the host name now, the domain in the background.
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer has one byte more than the longest name, for the terminator. On failure the
  // host name stays empty and start-up goes on.
  if (::gethostname(name, sizeof name) != 0) {
    agentcore::logger::GetLogger().Error("failed to determine system hostname: {}", std::strerror(errno));
    name[0] = '\0';
  }
  systemInfo_.HostName = name;
  auto lookup = options.domainLookup;
  if (!lookup) lookup = [host = systemInfo_.HostName] { return DNSDomainName(host); };
  // The lookup runs before the lock is taken, so a slow one doesn't hold up system_info, which
  // answers without its result until then.
  domainLookup_ = std::thread([this, lookup] {
    std::string domain = lookup();
    base::MutexLock lock(infoMu_);
    systemInfo_.DomainName = std::move(domain);
  });
}

// The thread writes to this object, and destroying a std::thread that is still joinable ends the
// program, so it is joined first.
CoreHandler::~CoreHandler() { WaitDomainLookup(); }

void CoreHandler::WaitDomainLookup() {
  if (domainLookup_.joinable()) domainLookup_.join();
}

std::shared_ptr<CoreHandler> NewCoreHandler(std::string release, std::string subvariant, std::string config,
                                            std::function<void()> stopper, std::shared_ptr<DriveManager> driveManager,
                                            CoreOptions options) {
  (void)SshdConfigTemplate();  // links the start-up check of the template into every agent
  return std::make_shared<CoreHandler>(std::move(release), std::move(subvariant), std::move(config),
                                       std::move(stopper), std::move(driveManager), std::move(options));
}

// A null handler is listed with no methods. No lock is taken although serviceInfo reads the same
// fields, so the services must be added before requests are served.
void CoreHandler::AddServices(const std::map<std::string, std::shared_ptr<connection::Handler>>& table) {
  for (const auto& [name, handler] : table) {
    services_.push_back(name);
    serviceMethods_[name] = handler ? handler->Methods() : std::vector<std::string>{};
  }
}

void CoreHandler::AddInitErrors(const std::map<std::string, base::Error>& errors) {
  for (const auto& [name, err] : errors) serviceInitErrors_[name] = err.text();
}

ServiceInfoResponse CoreHandler::serviceInfo() const {
  ServiceInfoResponse r;
  r.Arch = "amd64";
  r.OS = "windows";
  r.Version = version_;
  r.Subvariant = subvariant_;
  r.Config = config_;
  r.Services = services_;
  r.Methods = serviceMethods_;
  r.InitErrors = serviceInitErrors_;
  r.FileSystemCfg = fileSystemConfig_;
  r.Capabilities = systemCapabilities_;
  return r;
}

systemInfoResponse CoreHandler::systemInfo() {
  base::MutexLock lock(infoMu_);
  return systemInfo_;
}

std::vector<MethodRow> CoreHandler::rows() {
  // Marks the rows that ask for no permission. repair_db is one of them and checks the role
  // itself.
  constexpr perms::Permission kAnyone = perms::PermNone;
  return {
      Method("service_info", kAnyone, Sample(ServiceInfoResponse{}),
             [this](const Request&) -> base::Result<ServiceInfoResponse> { return serviceInfo(); }),
      Method("system_info", kAnyone, Sample(systemInfoResponse{}),
             [this](const Request&) -> base::Result<systemInfoResponse> { return systemInfo(); }),
      Method("session_info", kAnyone, Sample(agentcore::connection::Session{}),
             [](const Request& r) -> base::Result<agentcore::connection::Session> { return *r.Session(); }),
      Method("permissions", kAnyone, Value::array({}),
             [](const Request&) -> base::Result<std::vector<permissionInfo>> { return permissionTable(); }),
      Method<stopRequest>("stop", perms::PermKillController, Value::nil(),
                          [this](const Request& r, stopRequest& req) { return stop(r, req); }),
      Method("system_status", kAnyone, Sample(systemStatusResponse{}),
             [this](const Request&) -> base::Result<systemStatusResponse> { return systemStatus(); }),
      Method("repair_db", kAnyone, Value::nil(), [this](const Request& r) { return repairDB(r); }),
  };
}

systemStatusResponse CoreHandler::systemStatus() const {
  systemStatusResponse s;
  s.Date =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto primary = driveManager_->GetPrimaryDrive();
  bool complete = driveManager_->GetHomeDriveOperationsCompleteStatus();
  // True only when the lookup succeeded, found a primary drive and the home drive operations are
  // complete. A failed lookup shows as false, not as an error.
  s.HomeDriveAttached = primary && primary->has_value() && complete;
  return s;
}

base::Status CoreHandler::stop(const Request& r, const stopRequest& req) {
  LogInfo(r, "Stopping controller");
  // The default exit_ never returns, so a forced stop skips stopper_ and sends no answer. If an
  // exit function from the options does return, the normal stop follows.
  if (req.Force) exit_(0);
  if (stopper_) stopper_();
  return {};
}

base::Status CoreHandler::repairDB(const Request& r) {
  auto s = r.Session();
  // A request without a session is refused just like one without the role.
  if (!s || !s->CanManage()) return base::fail(connection::InsufficientRole(r.Type, perms::RoleManager));
  LogInfo(r, "Repairing database");
  if (!store_) return base::fail("no database to repair");
  TRY(store_->RepairDB());
  // Reached only after a successful repair, as TRY returns an error first; a failed repair doesn't
  // stop the agent.
  if (stopper_) stopper_();
  return {};
}

}  // namespace vmcontrol::handlers
