// The "core" service: what the local VM offers (services and their
// targets, capabilities, host and domain name, the caller's session, the
// permission table, a short status) and the two control requests "stop"
// and "repair_db".
//
// Threading: Handle runs on each request's own thread, concurrently. The
// fields are fixed once assembly is done, except the domain name, which
// the background look-up publishes once under a lock. The destructor joins
// that look-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/mutex.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/handlers/documentation.h"
#include "vmcontrol/handlers/managers.h"
#include "vmcontrol/handlers/method_table.h"
#include "vmcontrol/util/commandrunner/commandrunner.h"

namespace vmcontrol::handlers {

struct VersionInfo {
  std::string Version, Major, Minor, Patch, Label, BuildDate, GitHash, Variant, Arch, OS, GoVer, Stage;
};
ZR_JSON_FIELDS(VersionInfo, ZR_FIELD(Version, "version"), ZR_FIELD(Major, "major"), ZR_FIELD(Minor, "minor"),
               ZR_FIELD(Patch, "patch"), ZR_FIELD(Label, "label"), ZR_FIELD(BuildDate, "buildDate"),
               ZR_FIELD(GitHash, "gitHash"), ZR_FIELD(Variant, "variant"), ZR_FIELD(Arch, "arch"),
               ZR_FIELD(OS, "os"), ZR_FIELD(GoVer, "gover"), ZR_FIELD(Stage, "stage"))

struct FileSystemConfig {
  bool SecureTransfer = false;                    // "secureTransfer"
  std::vector<std::string> AllowedTransferProtocols;  // "allowedTransferProtocols"
};
ZR_JSON_FIELDS(FileSystemConfig, ZR_FIELD(SecureTransfer, "secureTransfer"),
               ZR_FIELD(AllowedTransferProtocols, "allowedTransferProtocols"))

struct SystemCapabilities {
  bool FIPSMode = false;            // "fipsMode"
  bool FileSystemElevated = false;  // "fileSystemElevated"
};
ZR_JSON_FIELDS(SystemCapabilities, ZR_FIELD(FIPSMode, "fipsMode"), ZR_FIELD(FileSystemElevated, "fileSystemElevated"))

struct ServiceInfoResponse {
  std::string Arch;
  std::string OS;
  VersionInfo Version;
  std::string Subvariant;
  std::string Config;
  std::vector<std::string> Services;
  std::map<std::string, std::vector<std::string>> Methods;
  std::map<std::string, std::string> InitErrors;
  FileSystemConfig FileSystemCfg;
  SystemCapabilities Capabilities;
};
ZR_JSON_FIELDS(ServiceInfoResponse, ZR_FIELD(Arch, "arch"), ZR_FIELD(OS, "os"), ZR_FIELD(Version, "version"),
               ZR_FIELD(Subvariant, "subvariant"), ZR_FIELD(Config, "config"), ZR_FIELD(Services, "services"),
               ZR_FIELD(Methods, "methods"), ZR_FIELD(InitErrors, "initErrors"),
               ZR_FIELD(FileSystemCfg, "fileSystemConfig"), ZR_FIELD(Capabilities, "systemCapabilities"))

struct systemInfoResponse {
  std::string HostName;    // "hostName"
  std::string DomainName;  // "domainName"
};
ZR_JSON_FIELDS(systemInfoResponse, ZR_FIELD(HostName, "hostName"), ZR_FIELD(DomainName, "domainName"))

struct systemStatusResponse {
  int64_t Date = 0;                // "date": UNIX seconds
  bool HomeDriveAttached = false;  // "homeDriveAttached"
};
ZR_JSON_FIELDS(systemStatusResponse, ZR_FIELD(Date, "date"), ZR_FIELD(HomeDriveAttached, "homeDriveAttached"))

struct permissionInfo {
  int64_t Index = 0;   // "index"
  uint64_t Value = 0;  // "value"
  std::string Name;    // "name"
};
ZR_JSON_FIELDS(permissionInfo, ZR_FIELD(Index, "index"), ZR_FIELD(Value, "value"), ZR_FIELD(Name, "name"))

struct stopRequest {
  bool Force = false;  // "force"
};
ZR_JSON_FIELDS(stopRequest, ZR_FIELD(Force, "force"))

// The store's repair operation.
class DBRepairer {
 public:
  virtual ~DBRepairer() = default;
  virtual base::Status RepairDB() = 0;
};

struct CoreOptions {
  VersionInfo version;
  std::shared_ptr<DBRepairer> store;
  FileSystemConfig fileSystemConfig;
  SystemCapabilities capabilities;
  // The computer's domain, asked once in the background; DNSDomainName
  // when unset.
  std::function<std::string()> domainLookup;
  // Ends the process for a forced stop; _Exit with the status when unset.
  std::function<void(int)> exitProcess;
};

class CoreHandler : public connection::Handler {
 public:
  CoreHandler(std::string release, std::string subvariant, std::string config, std::function<void()> stopper,
              std::shared_ptr<DriveManager> driveManager, CoreOptions options);
  ~CoreHandler() override;

  void Handle(connection::Request request) override { methods_.Handle(request); }
  std::vector<std::string> Methods() override { return methods_.Methods(); }
  // Records the services of table, in its order (assembly only).
  void AddServices(const std::map<std::string, std::shared_ptr<connection::Handler>>& table);
  void AddInitErrors(const std::map<std::string, base::Error>& errors);
  DocumentationMap Documentation() const { return methods_.Documentation(); }
  // Joins the domain look-up (tests; the destructor does it too).
  void WaitDomainLookup();

 private:
  std::vector<MethodRow> rows();
  ServiceInfoResponse serviceInfo() const;
  systemInfoResponse systemInfo();
  systemStatusResponse systemStatus() const;
  base::Status stop(const connection::Request& r, const stopRequest& req);
  base::Status repairDB(const connection::Request& r);

  const VersionInfo version_;
  const std::string release_, subvariant_, config_;
  base::Mutex infoMu_;
  systemInfoResponse systemInfo_ GUARDED_BY(infoMu_);  // DomainName comes later, from the look-up
  std::vector<std::string> services_;
  std::map<std::string, std::vector<std::string>> serviceMethods_;
  std::map<std::string, std::string> serviceInitErrors_;
  const std::function<void()> stopper_;
  const std::shared_ptr<DriveManager> driveManager_;
  const std::shared_ptr<DBRepairer> store_;
  const FileSystemConfig fileSystemConfig_;
  SystemCapabilities systemCapabilities_;
  const std::function<void(int)> exit_;
  const MethodTable methods_;
  std::thread domainLookup_;
};

std::shared_ptr<CoreHandler> NewCoreHandler(std::string release, std::string subvariant, std::string config,
                                            std::function<void()> stopper, std::shared_ptr<DriveManager> driveManager,
                                            CoreOptions options);

// Errors of the terminal service, kept with the package though this system
// has no terminal service.
const base::Error& ErrTermStopped();       // "term-stopped"
const base::Error& ErrTermRunning();       // "term-running"
const base::Error& ErrTermDNE();           // "term-dne"
const base::Error& ErrTermBadScrollback(); // "term-bad-scrollback"
const base::Error& ErrTermBadSize();       // "term-bad-size"
const base::Error& ErrPermissionDenied();  // "vevududevozed: permission denied"

// The expression the Windows build asks PowerShell for the domain.
inline constexpr const char* kDomainScript = "(Get-WmiObject Win32_ComputerSystem).Domain";
// The domain by that script through runner (its output, whatever it is).
std::string PowershellDomainName(util::commandrunner::IRunCommand& runner);
// This host's DNS domain without asking the network: what follows the first
// dot of the host name, else the "domain" (or first "search") entry of
// resolv, else "".
std::string DNSDomainName(const std::string& hostName, const std::string& resolvConfPath = "/etc/resolv.conf");

}  // namespace vmcontrol::handlers
