// The endpoint families against the fake backend's generic mode: every
// operation's method, raw target and body bytes, and how failures read.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.h"
#include "morvane/fixture.h"
#include "support/wait.h"

namespace morvane::testing {
namespace {

using base::json::Value;
using namespace morvane::types;
using Strings = std::vector<std::string>;

// The Content-Type expected on rows that carry a JSON body. Rows without a body expect an empty
// value, and so does the chunk upload, whose bytes go out untyped.
constexpr const char* kJson = "application/json; charset=utf-8";

// Drops the value of a result and keeps its success or its error, so that calls with different
// result types fit one field of type base::Status. The error is passed on as it is, and the
// failure tests below rely on that when they look for a typed detail inside it with find.
template <class T>
base::Status ok(const base::Result<T>& r) {
  // The error is read only behind this check, so a successful result never has error() called on
  // it.
  if (!r) return base::fail(r.error());
  return {};
}

// One call per row; the fake records what arrived, in order.
struct Case {
  // Source text of the call, used only to label a failed expectation, so a broken row can be found
  // in a long table.
  std::string call;
  // Takes the client as a parameter, so a table of rows can be built before any client exists and
  // nothing is sent until expectSent runs it.
  std::function<base::Status(clientImpl&)> run;
  // What the backend must have received, compared as exact strings. The target is the raw one with
  // its escapes and query, so "/a%2Fb" and "/a/b" count as different, and the body must match byte
  // for byte, including the order of JSON keys.
  std::string method, target, body, content_type;
};

// Fixture for tests that need the fake to answer operations without a rule for each. expectSent
// depends on nothing else having used the fake in the same test, because it matches requests to
// rows by position.
class Endpoints : public BackendTest {
 protected:
  // The base set-up has to come first, since configure talks to the fake it provides. A failed
  // assertion here is fatal, and GoogleTest then skips the test body, so no row runs against a
  // backend that is in the wrong mode.
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(fake().configure({{"generic", true}}));
  }
  // Runs every row, each expected to succeed, then compares what arrived.
  void expectSent(const std::vector<Case>& cases) {
    // One client serves all rows, one call after the other, so the order of arrival equals the
    // order of the table.
    auto c = client();
    for (const auto& cs : cases) {
      // A failing row does not end the loop, so one run reports every broken operation. The
      // message after << is built only when the expectation fails, which keeps error() from being
      // called on a success.
      auto st = cs.run(*c);
      EXPECT_TRUE(st) << cs.call << ": " << st.error().text();
    }
    // The log is read once, after the last call, and then compared with the table as a whole.
    auto reqs = requests();
    // Fatal, because the loop below indexes both lists with the same i. It also proves that each
    // operation costs one request: an extra lookup or a retry would make the log longer than the
    // table, and every later row would be compared with the wrong request.
    ASSERT_EQ(reqs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& cs = cases[i];
      // These stay non-fatal, so a row that differs in several parts shows all of them, each with
      // the label of its call.
      EXPECT_EQ(reqs[i].method, cs.method) << cs.call;
      EXPECT_EQ(reqs[i].target, cs.target) << cs.call;
      EXPECT_EQ(reqs[i].body, cs.body) << cs.call;
      EXPECT_EQ(reqs[i].header("Content-Type"), cs.content_type) << cs.call;
    }
  }
};
// Builds one row from a call written without its object. OP("GET", "/vm/bricks/b1", "", "",
// GetBrick("b1")) gives the label GetBrick("b1"), a lambda returning ok(c.GetBrick("b1")), and
// then the four expected strings in the order of the fields. The lambda captures by reference, so
// a local named in a call must outlive the run of the table. The arguments are evaluated when the
// row runs, not when it is built.
#define OP(METHOD, TARGET, BODY, CTYPE, ...) \
  Case { #__VA_ARGS__, [&](clientImpl& c) { return ok(c.__VA_ARGS__); }, METHOD, TARGET, BODY, CTYPE }

// Arguments are chosen to show how each position is escaped. In a path segment a space becomes
// %20, a slash %2F and a question mark %3F, while a plus stays: "a+b c" gives a+b%20c. In a query
// a space becomes a plus and a plus becomes %2B: "a b" gives a+b and "x+y" gives x%2By. An
// operation that mixed up the two rules would still pass with simple ids such as j1, so keep some
// rows with these characters when changing the table.
TEST_F(Endpoints, EveryOperationSendsItsMethodTargetAndBody) {
  // Declared ahead of the table because its row captures it by reference and reads it only when
  // expectSent runs. The other rows build their arguments inside the call.
  UploadObjectChunkOpts chunk;
  chunk.Type = "iso";
  chunk.Hash = "h1";
  // Index zero is a valid chunk and must show up in the path as /0, not be dropped as if it were
  // unset.
  chunk.ChunkIndex = 0;
  // A zero byte and a byte that is not valid UTF-8, so any handling of the data as text would
  // show. The expected string is built with an explicit length of 3, as a plain literal would end
  // at its leading zero and compare as empty.
  chunk.Data = {0x00, 0x01, 0xff};
  // The rows pin down how absent and empty values differ. A list given as nullopt is sent as null,
  // but an empty list as []. A change record sends only the fields that are set, so .VCores = 0
  // still sends "vcores":0 and an untouched record sends {}. An empty string has no common rule:
  // GetBatchJob drops an empty format from the query, AttachDriveWithBusType keeps busType= with
  // no value, SetVMProject turns it into null, SetDriveProject sends "", and MigrateDrive leaves
  // out the message. Take the rule from the row, not from a similar operation.
  std::vector<Case> cases = {
      OP("GET", "/sftp/external/can?hostname=h+x&port=2222", "", "", SFTPAllowed("h x", "2222")),
      OP("GET", "/sftp/external", "", "", ListExternalSFTPServers()),
      OP("POST", "/sftp/external", R"({"name":"n","hostname":"h","port":22,"allowedList":{"teamIDs":null,"userIDs":["u1"],"projectIDs":null},"expiration":5})", kJson,
         CreateExternalSFTPServer(ExternalSFTPSpec{.Name = "n", .Hostname = "h", .Port = 22, .AllowedList = {.UserIDs = Strings{"u1"}}, .Expiration = 5})),
      OP("PATCH", "/sftp/external/s%2F1", R"({"port":2200})", kJson,
         UpdateExternalSFTPServer("s/1", ExternalSFTPChanges{.Port = 2200})),
      OP("DELETE", "/sftp/external/a+b%20c", "", "", DeleteExternalSFTPServer("a+b c")),
      OP("POST", "/batch/j%201", R"({"script":"#!/bin/sh","slurmData":{"n":1},"user":"u"})", kJson,
         SubmitBatchJob(SubmitBatchJobParams{"j 1", "#!/bin/sh", Value{{"n", 1}}, "u"})),
      OP("PUT", "/batch/j1", R"({"k":"v"})", kJson, UpdateBatchJob(UpdateBatchJobParams{"j1", Value{{"k", "v"}}})),
      OP("PUT", "/batch/j2", R"(null)", kJson, UpdateBatchJob(UpdateBatchJobParams{"j2", Value()})),
      OP("POST", "/batch/requeue/j1", "", "", RequeueBatchJob(RequeueBatchJobParams{"j1"})),
      OP("POST", "/batch/j1/complete", R"({"exitCode":3})", kJson,
         CompletedBatchJob(CompletedBatchJobParams{"j1", 3})),
      OP("POST", "/batch/complete", R"({"jobIDs":null})", kJson,
         CompletedBatchJobBulk(CompletedBatchJobBulkParams{})),
      OP("POST", "/batch/j1/preregister", R"({"hostID":"h1","vmID":"v1"})", kJson,
         PreregisterBatchVM(PreregisterBatchVMParams{"j1", "h1", "v1"})),
      OP("POST", "/batch/j1/stop", R"({"hostID":"h1"})", kJson, StopBatchJob(StopBatchJobParams{"j1", "h1"})),
      OP("DELETE", "/vm/external/v1", "", "", RemoveBatchVM("v1")),
      OP("GET", "/batch/global/partitions/access", "", "", GetSlurmPartitions()),
      OP("GET", "/batch", "", "", ListBatchJobs()),
      OP("GET", "/batch/global/jobs/j1", "", "", GetBatchJob("j1", "")),
      OP("GET", "/batch/global/jobs/j1?format=a+b", "", "", GetBatchJob("j1", "a b")),
      OP("POST", "/batch/global/jobs/j1/stop", R"({"hostId":"h1"})", kJson, StopGlobalBatchJob("j1", "h1")),
      OP("POST", "/batch/stop", R"({"jobIDs":["a","b"]})", kJson, BulkCancelBatchJobs(Strings{"a", "b"})),
      OP("DELETE", "/batch/global/jobs/j1", "", "", CancelBatchJob("j1")),
      OP("POST", "/batch/global/raw", R"({"command":"squeue","args":null})", kJson,
         RunRawSlurmCommand("squeue", std::nullopt)),
      OP("GET", "/batch/global/shareinfo", "", "", GetShareInfo()),
      OP("GET", "/batch/global/nodes", "", "", ListBatchNodes()),
      OP("GET", "/batch/global/nodes/n1?format=x%2By", "", "", GetBatchNode("n1", "x+y")),
      OP("POST", "/vm/internal/register", R"({"id":"v1","pubkey":null,"ip":"10.0.0.1","protocolVer":2})", kJson,
         RegisterVM(VMRegistrationRequest{.ID = "v1", .IP = *IPAddress::Parse("10.0.0.1"), .ProtocolVer = 2})),
      OP("GET", "/vm/machines/vm%2F1/params", "", "", GetPreregParams("vm/1", JsonDestination())),
      OP("GET", "/vm/internal/receive/m%3F1", "", "", GetVMMessage("m?1", JsonDestination())),
      OP("POST", "/vm/machines/log", R"({"ts":"2023-11-14T22:13:20Z","data":"hi"})", kJson,
         UploadVMLog(vmLogEntry{{Timestamp::FromUnix(1700000000, 0), 0}, "hi"})),
      OP("POST", "/vm/machines/internal/system-info/v1", R"({"date":1,"arch":"","os":"","version":null,"subvariant":"","config":"","hostname":"","domain":"","cpus":null,"memory":null,"network":null,"driveStats":null})", kJson,
         SystemInfo("v1", SystemInfoRequest{.Date = 1})),
      OP("POST", "/vm/upload/iso", R"({"sizeBytes":10,"expectedSHA256Hex":"ab","fileType":"raw","realmID":"r1","additionalData":null})", kJson,
         InitObjectUpload("iso", InitObjectUploadRequest{10, "ab", "raw", "r1", Value()})),
      OP("GET", "/vm/upload/iso/h%2F1", "", "", GetObjectUploadInfo("iso", "h/1")),
      OP("PUT", "/vm/upload/iso/h1/0", std::string("\x00\x01\xff", 3), "", UploadObjectChunk(chunk)),
      OP("POST", "/vm/upload/iso/h1", "", "", FinishObjectUpload(ObjectIdentifier{"iso", "h1"})),
      OP("GET", "/vm/bricks", "", "", ListBricks()),
      OP("GET", "/vm/bricks/b1", "", "", GetBrick("b1")),
      OP("GET", "/vm/bricks/b%201?setup=true", "", "", GetBrickWithSetup("b 1")),
      OP("POST", "/vm/bricks", R"({"name":"n","description":"","setup":"","vcores":2,"maxMemBytes":0,"realmID":""})", kJson,
         CreateBrick(BrickSpec{.Name = "n", .VCores = 2})),
      OP("PATCH", "/vm/bricks/b1", R"({"vcores":0})", kJson, UpdateBrick("b1", BrickChanges{.VCores = 0})),
      OP("DELETE", "/vm/bricks/b1", "", "", DeleteBrick("b1")),
      OP("GET", "/vm/realms/r1/libvirt/hosts/allocate/b1", "", "", SimulateBrickAllocation("r1", "b1")),
      OP("POST", "/vm/machines", R"({"brick":"b","name":"n","team":"t"})", kJson,
         CreateVirtualMachine(CreateVMRequest{.Brick = "b", .Name = "n", .Team = "t"})),
      OP("DELETE", "/vm/machines/v1", "", "", ShutdownVM("v1")),
      OP("DELETE", "/vm/machines/v1", "", "", ShutdownVirtualMachine("v1")),
      OP("DELETE", "/vm/machines/v1?poweroff=true", "", "", PowerOffVirtualMachine("v1")),
      OP("GET", "/vm/machines/", "", "", GetVMInfo("")),
      OP("GET", "/vm/machines/v1/verify", "", "", VerifyVM("v1")),
      OP("GET", "/vm/machines?all=false&active=false", "", "", ListVMs(false, false)),
      OP("DELETE", "/vm/machines/v1?poweroff=true&force=false", "", "", DeleteVM("v1", true, false)),
      OP("GET", "/vm/waiting-list", "", "", GetWaitingList()),
      OP("POST", "/vm/machines/v1/authorize-users", R"({"users":["u1"],"asManager":true})", kJson,
         AddAuthorizedUser("v1", AddAuthorizedUsersRequest{Strings{"u1"}, true})),
      OP("POST", "/vm/machines/v1/deauthorize-users", R"({"users":null})", kJson,
         DeauthorizeUsers("v1", std::nullopt)),
      OP("POST", "/vm/machines/v1/deauthorize-users", R"({"users":[]})", kJson, DeauthorizeUsers("v1", Strings{})),
      OP("GET", "/vm/usage/team?all=true", "", "", GetVMNetUsageByTeams(true, "")),
      OP("GET", "/vm/usage/team?all=true&user=u+1", "", "", GetVMNetUsageByTeams(true, "u 1")),
      OP("GET", "/vm/machines/v1/log", "", "", GetVMLogs("v1")),
      OP("POST", "/vm/machines/v1/change-project", R"({"project":null})", kJson, SetVMProject("v1", "")),
      OP("POST", "/vm/machines/v1/change-project", R"({"project":"p1"})", kJson, SetVMProject("v1", "p1")),
      OP("GET", "/vm/machines/v1/dumpxml", "", "", DumpVMXML("v1")),
      OP("POST", "/vm/machines/vm%2F1/proxy", "", "", VMProxySetup("vm/1")),
      OP("POST", "/vm/machines/v1/drives", R"({"drive":"d1","readonly":false})", kJson,
         AttachDrive("v1", AttachDriveRequest{"d1", false})),
      OP("POST", "/vm/machines/v1/drives?busType=b1", R"({"drive":"d1","readonly":true})", kJson,
         AttachDriveWithBusType("v1", "d1", true, "b1")),
      OP("POST", "/vm/machines/v1/drives?busType=", R"({"drive":"d1","readonly":false})", kJson,
         AttachDriveWithBusType("v1", "d1", false, "")),
      OP("DELETE", "/vm/machines/v1/drives/d1", "", "", DetachDrive("v1", "d1")),
      OP("GET", "/vm/drives?all=false", "", "", ListDrives(false)),
      OP("GET", "/vm/drives/d1", "", "", GetDrive("d1")),
      OP("POST", "/vm/drives", R"({"name":"n","realmID":"","poolID":"","format":"","sizeBytes":0,"key":"","keyAllowWrite":false})", kJson,
         CreateDrive(DriveSpec{.Name = "n"})),
      OP("PUT", "/vm/drives/d1", R"({"project":""})", kJson, UpdateDrive("d1", DriveChanges{.Project = ""})),
      OP("DELETE", "/vm/drives/d1", "", "", DeleteDrive("d1")),
      OP("GET", "/vm/drives/d1/keys", "", "", ListDriveKeys("d1")),
      OP("POST", "/vm/drives/d1/keys", R"({"ownerType":"User","ownerID":"u1","key":"k","allowWrite":true})", kJson,
         AddDriveKey("d1", DriveKeySpec{"User", "u1", "k", true})),
      OP("GET", "/vm/drives/d1/key", "", "", GetMyDriveKey("d1")),
      OP("DELETE", "/vm/drives/d1/keys/", "", "", DeleteDriveKey("d1", "")),
      OP("GET", "/vm/drives/limits?realm=r1", "", "", GetDriveLimits("r1")),
      OP("GET", "/vm/drives/limits?realm=", "", "", GetDriveLimits("")),
      OP("GET", "/vm/drives/limits/all-realms", "", "", GetAllDriveLimits()),
      OP("POST", "/vm/drives/d1/heighten-project", R"({"project":"p1"})", kJson, HeightenDriveProject("d1", "p1")),
      OP("POST", "/vm/drives/d1/lessen-project", R"({"project":"p1"})", kJson, LessenDriveProject("d1", "p1")),
      OP("POST", "/vm/drives/d1/set-project", R"({"project":""})", kJson, SetDriveProject("d1", "")),
      OP("POST", "/vm/drives/d1/owner", R"({"newOwnerID":"u2"})", kJson, ChangeDriveOwner("d1", "u2")),
      OP("POST", "/vm/drives/d1/commit", "", "", CommitDrive("d1")),
      OP("GET", "/vm/drives/d1/backing-chain", "", "", GetDriveBackingChain("d1")),
      OP("PATCH", "/vm/drives/d1/transfer", R"({"destPool":"p2"})", kJson, MigrateDrive("d1", "p2", "")),
      OP("PATCH", "/vm/drives/d1/transfer", R"({"destPool":"p2","message":"why"})", kJson,
         MigrateDrive("d1", "p2", "why")),
      OP("POST", "/vm/drives/import", R"({"name":"n","realmID":"r","poolID":"p","imagePath":"/i"})", kJson,
         ImportDrive(DriveImportRequest{"n", "r", "p", "/i"})),
      OP("GET", "/vm/transfers", "", "", ListTransfers()),
      OP("DELETE", "/vm/transfers/t1", "", "", CancelTransfer("t1")),
      OP("GET", "/vm/configs?all=true", "", "", ListVMConfigs(true)),
      OP("GET", "/vm/configs/c1", "", "", GetVMConfig("c1")),
      OP("POST", "/vm/configs", R"({"name":"","brickID":"","realmID":"","autoStart":false})", kJson,
         CreateVMConfig(VMConfigSpec{})),
      OP("PATCH", "/vm/configs/c1", R"({"autoStart":false})", kJson,
         UpdateVMConfig("c1", VMConfigChanges{.AutoStart = false})),
      OP("DELETE", "/vm/configs/c1", "", "", DeleteVMConfig("c1")),
      OP("GET", "/vm/devices", "", "", ListDevices()),
      OP("GET", "/vm/devices/x1", "", "", GetDevice("x1")),
      OP("POST", "/vm/devices", R"({"name":"","type":"","realmID":"","hostID":"","address":""})", kJson,
         CreateDevice(DeviceSpec{})),
      OP("PATCH", "/vm/devices/x1", R"({})", kJson, UpdateDevice("x1", DeviceChanges{})),
      OP("DELETE", "/vm/devices/x1", "", "", DeleteDevice("x1")),
      OP("GET", "/vm/isos", "", "", ListISOs()),
      OP("GET", "/vm/isos/i1", "", "", GetISO("i1")),
      OP("POST", "/vm/isos", R"({"name":"","realmID":"","poolID":"","path":""})", kJson, CreateISO(ISOSpec{})),
      OP("PATCH", "/vm/isos/i1", R"({"path":"/p"})", kJson, UpdateISO("i1", ISOChanges{.Path = "/p"})),
      OP("DELETE", "/vm/isos/i1", "", "", DeleteISO("i1")),
      OP("GET", "/vm/nfs", "", "", ListNFSDrives()),
      OP("GET", "/vm/nfs/n1", "", "", GetNFSDrive("n1")),
      OP("POST", "/vm/nfs", R"({"name":"","host":"","path":"","realmID":""})", kJson, CreateNFSDrive(NFSDriveSpec{})),
      OP("PATCH", "/vm/nfs/n1", R"({"options":""})", kJson, UpdateNFSDrive("n1", NFSDriveChanges{.Options = ""})),
      OP("DELETE", "/vm/nfs/n1", "", "", DeleteNFSDrive("n1")),
      OP("GET", "/vm/service", "", "", ListServiceVMs()),
      OP("GET", "/vm/service/s1", "", "", GetServiceVM("s1")),
      OP("POST", "/vm/service", R"({"name":"","realmID":"","brickID":"","hostID":""})", kJson,
         CreateServiceVM(ServiceVMSpec{})),
      OP("PATCH", "/vm/service/s1", R"({"hostID":"h"})", kJson,
         UpdateServiceVM("s1", ServiceVMChanges{.HostID = "h"})),
      OP("DELETE", "/vm/service/s1", "", "", DeleteServiceVM("s1")),
      OP("GET", "/vm/licensing-servers", "", "", ListLicensingServers()),
      OP("POST", "/vm/licensing-servers", R"({"name":"","host":"","port":27000,"type":"","realmID":""})", kJson,
         CreateLicensingServer(LicensingServerSpec{.Port = 27000})),
      OP("DELETE", "/vm/licensing-servers/l1", "", "", DeleteLicensingServer("l1")),
      OP("GET", "/vm/realms/r%201/libvirt/pools", "", "", ListLibvirtPools("r 1")),
      OP("GET", "/vm/realms/r1/libvirt/pools/p1", "", "", GetLibvirtPool("r1", "p1")),
      OP("POST", "/vm/realms/r1/libvirt/pools", R"({"name":"","hostID":"","path":""})", kJson,
         CreateLibvirtPool("r1", LibvirtPoolSpec{})),
      OP("PUT", "/vm/realms/r1/libvirt/pools/p1", R"({"name":"x"})", kJson,
         UpdateLibvirtPool("r1", "p1", LibvirtPoolChanges{.Name = "x"})),
      OP("DELETE", "/vm/realms/r1/libvirt/pools/p1", "", "", DeleteLibvirtPool("r1", "p1")),
      OP("GET", "/vm/realms/r1/libvirt/hosts", "", "", ListLibvirtHosts("r1")),
      OP("POST", "/vm/realms/r1/libvirt/hosts", R"({"name":"","address":""})", kJson,
         CreateLibvirtHost("r1", LibvirtHostSpec{})),
      OP("PATCH", "/vm/realms/r1/libvirt/hosts/h1", R"({})", kJson,
         UpdateLibvirtHost("r1", "h1", LibvirtHostChanges{})),
      OP("DELETE", "/vm/realms/r1/libvirt/hosts/h1", "", "", DeleteLibvirtHost("r1", "h1")),
      OP("GET", "/vm/realms/r1/nutanix/hardware-profiles/list", "", "", ListNutanixHardwareProfiles("r1")),
      OP("POST", "/vm/realms/r1/nutanix/hardware-profiles", R"({"name":"n","vcpus":2,"memoryBytes":3})", kJson,
         CreateNutanixHardwareProfile("r1", NutanixHardwareProfileSpec{"n", 2, 3})),
      OP("PUT", "/vm/realms/r1/nutanix/hardware-profiles/x1", R"({"name":"n","vcpus":2,"memoryBytes":3})", kJson,
         UpdateNutanixHardwareProfile("r1", "x1", NutanixHardwareProfileSpec{"n", 2, 3})),
      OP("DELETE", "/vm/realms/r1/nutanix/hardware-profiles/x1", "", "", DeleteNutanixHardwareProfile("r1", "x1")),
      OP("GET", "/vm/realms/r1/images", "", "", ListRealmImages("r1")),
      OP("POST", "/vm/realms/r1/images", R"({"name":"","poolID":"","format":"","bytes":0})", kJson,
         CreateRealmImage("r1", VMImageSpec{})),
      OP("PATCH", "/vm/realms/r1/images/i1", R"({"name":"x"})", kJson,
         UpdateRealmImage("r1", "i1", VMImageChanges{.Name = "x"})),
      OP("DELETE", "/vm/realms/r1/images/i1", "", "", DeleteRealmImage("r1", "i1")),
      OP("POST", "/vm/configs/c1/stop?forced=false", "", "", StopVMConfig("c1", false)),
      OP("POST", "/vm/configs/c1/run", "", "", RunVMConfig("c1")),
      OP("POST", "/vm/configs/c1/slurm_accounts", R"({"account":"a","partition":"p","maxJobs":1,"maxCPUs":2})", kJson,
         CreateSlurmAccount("c1", SlurmAccountSpec{"a", "p", 1, 2})),
      OP("PATCH", "/vm/configs/c1/slurm_accounts", R"({"account":"a","partition":"p","maxJobs":1,"maxCPUs":2})", kJson,
         UpdateSlurmAccount("c1", SlurmAccountSpec{"a", "p", 1, 2})),
      OP("DELETE", "/vm/configs/c1/slurm_accounts", "", "", DeleteSlurmAccount("c1")),
      OP("GET", "/vm/accounts", "", "", ListVirtualAccounts()),
      OP("GET", "/vm/accounts/u%201", "", "", GetVirtualAccount("u 1")),
      OP("PUT", "/vm/accounts", R"({"userID":"","account":"","partition":"","maxJobs":0,"maxCPUs":0})", kJson,
         UpdateVirtualAccount(VirtualAccountUpdate{})),
      OP("GET", "/vm/licensing-servers/reapply", "", "", ReapplyLicensingRules()),
      OP("POST", "/vm/service/s1/isos/i1", "", "", AttachISOToServiceVM("s1", "i1")),
      OP("GET", "/vm/service/s1/a1", "", "", ServiceVMAction("s1", "a1")),
      OP("GET", "/vm/machines/service/s1/dumpxml", "", "", DumpServiceVMXML("s1")),
      OP("GET", "/vm/external", "", "", ListExternalVMs()),
      OP("GET", "/vm/hardware-profiles", "", "", ListHardwareProfiles()),
      OP("GET", "/vm/cost-functions", "", "", ListCostFunctions()),
      OP("GET", "/vm/realms", "", "", ListRealms()),
      OP("GET", "/vm/realms/r1/config", "", "", GetRealmConfigText("r1")),
      OP("GET", "/vm/realms/r1/vm-controllers", "", "", GetRealmVMControllers("r1")),
      OP("GET", "/vm/realms/r1/refresh", "", "", RefreshRealmPools("r1")),
      OP("GET", "/vm/realms/r1/status", "", "", GetRealmStatus("r1")),
      OP("GET", "/vm/realms/r1/active-machines", "", "", FixLibvirtVMs("r1")),
      OP("GET", "/vm/realms/r1/drive-fix", "", "", FixLibvirtDrives("r1")),
      OP("GET", "/vm/realms/r1/libvirt/nodes", "", "", GetLibvirtNodes("r1")),
      OP("GET", "/vm/realms/r1/libvirt/hosts/h1/shutdown-vms", "", "", ShutdownAllHostVMs("r1", "h1", false)),
      OP("GET", "/vm/realms/r1/libvirt/hosts/h1/shutdown-vms?forced=true", "", "",
         ShutdownAllHostVMs("r1", "h1", true)),
      OP("POST", "/vm/realms/r1/images/i1/clone", R"({"name":"new"})", kJson, CloneRealmImage("r1", "i1", "new")),
      OP("GET", "/vm/realms/r1/raw-images", "", "", ListRawLibvirtImages("r1")),
  };
  // Success is required of every row as well, so the fake's generic reply also has to decode into
  // each operation's result type. An operation with a new result type may therefore need support
  // in the fake before its row can pass.
  expectSent(cases);
}

// A "." or ".." argument is one segment like any other: collapsed, it would
// name another resource (DetachDrive("..", d) would delete the drive).
TEST_F(Endpoints, DotArgumentsStayOneSegment) {
  // By the usual rules for URLs, /vm/machines/../drives/d1 shrinks to /vm/drives/d1, so the dots
  // are sent as %2E to stay inside their own segment. The rows try both forms as a first and as a
  // last argument, and with a query behind them. Three dots have no special meaning in a path, and
  // the last row checks that such a name is left unescaped.
  expectSent({
      OP("DELETE", "/vm/machines/%2E%2E/drives/d1", "", "", DetachDrive("..", "d1")),
      OP("DELETE", "/vm/machines/%2E/drives/d1", "", "", DetachDrive(".", "d1")),
      OP("DELETE", "/vm/machines/v1/drives/%2E%2E", "", "", DetachDrive("v1", "..")),
      OP("DELETE", "/vm/machines/%2E%2E?poweroff=false&force=false", "", "", DeleteVM("..", false, false)),
      OP("DELETE", "/vm/machines/%2E?poweroff=false&force=false", "", "", DeleteVM(".", false, false)),
      OP("DELETE", "/batch/global/jobs/%2E%2E", "", "", CancelBatchJob("..")),
      OP("DELETE", "/batch/global/jobs/%2E", "", "", CancelBatchJob(".")),
      OP("GET", "/vm/machines/...", "", "", GetVMInfo("...")),
  });
}
#undef OP

// Checks both views of one refusal: the text a person reads and the typed response that callers
// branch on.
TEST_F(Endpoints, SFTPRefusalKeepsTheErrorResponse) {
  auto c = client();
  ASSERT_TRUE(fake().configure({{"sftp_allowed", false}}));
  // A session for this call alone. It is passed by pointer, so it has to live until the call
  // returns, and the last line of the test checks that it was the one sent.
  RequestOpts mine{.Session = "user-session"};
  auto r = c->SFTPAllowed("h", "2222", &mine);
  ASSERT_FALSE(r);
  // The text joins the full URL with its query, the status and the message of the reply. Nothing
  // is put in front of it, unlike the batch operations in the next test, which name their step.
  EXPECT_EQ(r.error().text(), "Request failed with url: " + fake().https_url() +
                                  "/sftp/external/can?hostname=h&port=2222 and with status: 403: "
                                  "sftp server not allowed");
  // Searches the error for a detail of this type and gives null if there is none. The pointer
  // refers to something inside the error, so it is used only while r is alive.
  auto* er = r.error().find<ErrorResponse>();
  // Fatal, since the next two lines read through the pointer.
  ASSERT_NE(er, nullptr);
  EXPECT_EQ(er->StatusCode(), 403);
  EXPECT_EQ(er->ErrorCode(), "forbidden");
  // Compares the whole cookie value, so the client's own session sent beside the one given for
  // this call would fail here too.
  EXPECT_EQ(requests()[0].cookie, "MV_AUTH=user-session");
}

// Each batch operation puts its own step in front of the request error, and the typed response
// must stay reachable beneath that added text.
TEST_F(Endpoints, BatchFailuresNameTheirStep) {
  auto c = client();
  // A single response answers all four /batch calls below. Its JSON has both an error code and a
  // message, and the expected texts show that the message is the part quoted.
  rule({{"prefix", "/batch"}, {"responses", {{{"status", 404}, {"json", {{"error", "nf"}, {"message", "no job"}}}}}}});
  // A plain body instead of JSON: with no message to take out, the body itself becomes the end of
  // the text, here "down".
  rule({{"prefix", "/vm/external/"}, {"responses", {{{"status", 500}, {"body", "down"}}}}});
  std::string url = fake().https_url();
  // Hides the outer Case inside this test. The calls run while the table is being built, and each
  // row holds the finished outcome instead of a function to run later.
  struct Case {
    std::string name;
    base::Status st;
    std::string text;
  };
  // The id appears in two forms in the first row: as given in the step, "batch job j/1", and
  // escaped in the URL, j%2F1. Submitting a job and removing a VM do not name the id in their
  // step, so there it is found only in the URL.
  std::vector<Case> cases = {
      {"GetBatchJob", ok(c->GetBatchJob("j/1", "")),
       "failed to get batch job j/1: Request failed with url: " + url +
           "/batch/global/jobs/j%2F1 and with status: 404: no job"},
      {"SubmitBatchJob", ok(c->SubmitBatchJob(SubmitBatchJobParams{.JobID = "j1"})),
       "failed to submit batch job: Request failed with url: " + url + "/batch/j1 and with status: 404: no job"},
      {"CancelBatchJob", ok(c->CancelBatchJob("j2")),
       "failed to cancel batch job j2: Request failed with url: " + url +
           "/batch/global/jobs/j2 and with status: 404: no job"},
      {"GetBatchNode", ok(c->GetBatchNode("n1", "long")),
       "failed to get batch node n1: Request failed with url: " + url +
           "/batch/global/nodes/n1?format=long and with status: 404: no job"},
      {"RemoveBatchVM", ok(c->RemoveBatchVM("v1")),
       "failed to remove batch VM: Request failed with url: " + url + "/vm/external/v1 and with status: 500: down"},
  };
  for (const auto& cs : cases) {
    // Must be fatal, because the lines after it read the error, which a successful status does not
    // have.
    ASSERT_FALSE(cs.st) << cs.name;
    EXPECT_EQ(cs.st.error().text(), cs.text) << cs.name;
    // Adding the step must not flatten the error to text, otherwise callers could no longer tell a
    // 404 from a 500.
    EXPECT_NE(cs.st.error().find<ErrorResponse>(), nullptr) << cs.name;
  }
  // A reply that does not decode is wrapped too.
  ASSERT_TRUE(fake().reset());
  // The reset comes first because the earlier /batch prefix rule would also match this path and
  // answer 404. The status here is 200, so the failure can only come from reading the reply, which
  // does not have the shape the call expects.
  rule({{"path", "/batch/global/shareinfo"}, {"responses", {{{"status", 200}, {"json", {{"a", 1}}}}}}});
  auto share = c->GetShareInfo();
  ASSERT_FALSE(share);
  // Only the start is compared, which leaves the wording of the decoding error free to change.
  EXPECT_TRUE(share.error().text().starts_with("failed to get share info: ")) << share.error().text();
}

// These operations hand over the body as text or take bytes, and their errors carry the reply's
// own message with neither URL nor step in front.
TEST_F(Endpoints, RawExchangesGiveTheBodyOrTheBareErrorResponse) {
  auto c = client();
  // Holds quotes, a bare ampersand, inner line breaks and two trailing newlines, so trimming,
  // unescaping or parsing the body would each change it and fail the comparison.
  std::string xml = "<domain type='kvm'>\n  <name>v&1</name>\n</domain>\n\n";
  // Three machines and paths get their own rule. The service VM dump further down has none, so it
  // falls through to the generic reply.
  rule({{"path", "/vm/machines/v1/dumpxml"}, {"responses", {{{"status", 200}, {"body", xml}}}}});
  rule({{"path", "/vm/machines/v2/dumpxml"}, {"responses", {{{"status", 404}, {"json", {{"message", "no vm"}}}}}}});
  rule({{"path", "/vm/realms/r1/config"}, {"responses", {{{"status", 403}, {"body", "denied"}}}}});
  rule({{"path", "/vm/upload/t/h/1"}, {"responses", {{{"status", 401}, {"body", "expired"}}}}});
  auto dump = c->DumpVMXML("v1");
  ASSERT_TRUE(dump) << dump.error().text();
  EXPECT_EQ(*dump, xml);
  auto empty = c->DumpServiceVMXML("s1");  // the generic text reply is empty
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");

  // Like the table in the test before, but with the expected status, as the bare text no longer
  // contains it.
  struct Case {
    std::string name;
    base::Status st;
    std::string text;
    int64_t status;
  };
  // Data is left empty, since only the refusal matters here. The three fields that are set form
  // the path /vm/upload/t/h/1, which the rule above answers.
  UploadObjectChunkOpts chunk;
  chunk.Type = "t";
  chunk.Hash = "h";
  chunk.ChunkIndex = 1;
  // "no vm" is taken from the message of a JSON reply, while "denied" and "expired" are whole
  // plain bodies, so both ways of reading an error are covered.
  std::vector<Case> cases = {
      {"DumpVMXML", ok(c->DumpVMXML("v2")), "no vm", 404},
      {"GetRealmConfigText", ok(c->GetRealmConfigText("r1")), "denied", 403},
      {"UploadObjectChunk", ok(c->UploadObjectChunk(chunk)), "expired", 401},
  };
  for (const auto& cs : cases) {
    ASSERT_FALSE(cs.st) << cs.name;
    EXPECT_EQ(cs.st.error().text(), cs.text) << cs.name;
    // Guards the next line, which looks up the same detail again and reads the status through it.
    ASSERT_NE(cs.st.error().find<ErrorResponse>(), nullptr) << cs.name;
    EXPECT_EQ(cs.st.error().find<ErrorResponse>()->StatusCode(), cs.status) << cs.name;
  }
  EXPECT_EQ(requests("/vm/upload/t/h/1").size(), 1u);  // a raw 401 is not retried
}

// Covers the replies that differ from a plain full record: null in place of a list, a key nobody
// reads, a free-form document and a field of the wrong type.
TEST_F(Endpoints, RepliesDecodeIntoResults) {
  auto c = client();
  // The proxy reply is set through the fake's configuration, not through a rule. Its nested
  // address object must end up in Address.Host and Address.Port.
  ASSERT_TRUE(fake().configure(
      {{"proxy_registration", {{"address", {{"host", "10.9.8.7"}, {"port", 4443}}}, {"expires", 1700000000}}}}));
  rule({{"path", "/vm/machines/v1/params"},
        {"responses", {{{"status", 200}, {"json", {{"realm", "r1"}, {"cores", 4}, {"ignored", true}}}}}}});
  // A JSON null stands for no entries. The calls below must turn it into an empty container and
  // report success, so callers can loop over the result without a special case.
  rule({{"path", "/vm/waiting-list"}, {"responses", {{{"status", 200}, {"json", nullptr}}}}});
  // Limited to GET, so creating a machine by POST on the same path would not be answered by this
  // rule.
  rule({{"path", "/vm/machines"}, {"method", "GET"}, {"responses", {{{"status", 200}, {"json", nullptr}}}}});
  // Rules are matched on the path alone: the call below sends ?all=false as well and still has to
  // get this reply.
  rule({{"path", "/vm/usage/team"},
        {"responses", {{{"status", 200}, {"json", {{"t1", {{"vms", 2}, {"vcpus", 8}}}}}}}}});
  // The id is a number here, while the record holds it as a string.
  rule({{"path", "/vm/machines/bad"}, {"responses", {{{"status", 200}, {"json", {{"id", 5}}}}}}});

  auto proxy = c->VMProxySetup("v1");
  ASSERT_TRUE(proxy) << proxy.error().text();
  EXPECT_EQ(proxy->Address.Host, "10.9.8.7");
  EXPECT_EQ(proxy->Address.Port, 4443);
  EXPECT_EQ(proxy->Expires, 1700000000);

  // DecodeInto refers to this variable, so it must outlive the call that fills it.
  Value params;
  ASSERT_TRUE(c->GetPreregParams("v1", DecodeInto(params)));
  EXPECT_EQ(params["cores"], 4);
  ASSERT_TRUE(c->GetPreregParams("v1", JsonDestination()));  // nothing to decode into

  auto waiting = c->GetWaitingList();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
  auto vms = c->ListVMs(true, true);
  ASSERT_TRUE(vms);
  EXPECT_TRUE(vms->empty());
  auto usage = c->GetVMNetUsageByTeams(false, "");
  ASSERT_TRUE(usage);
  // The outer key is the team. at() throws when the team is missing, which fails the test, whereas
  // operator[] on a map would add an empty entry.
  EXPECT_EQ(usage->at("t1").VCPUs, 8);

  auto bad = c->GetVMInfo("bad");
  ASSERT_FALSE(bad);  // a wrong type fails the call; no half-filled record
  // The message has to name the offending field, so a bad reply can be traced without a dump of
  // it.
  EXPECT_NE(bad.error().text().find("id"), std::string::npos) << bad.error().text();
}

// Two requests with the same delay go through one client. The delay of 900 ms is well past the 400
// ms timeout, so the creation can succeed only if that limit is lifted for it, and the other call
// must still fail by it. If the delay is changed, keep it clearly above the timeout, or the test
// proves nothing.
TEST_F(Endpoints, CreatingAVMIsNotBoundByTheClientTimeout) {
  auto c = client({.Timeout = std::chrono::milliseconds(400)});
  // Limited to POST, so it answers only the creation.
  rule({{"path", "/vm/machines"}, {"method", "POST"},
        {"responses", {{{"status", 200}, {"delay_ms", 900}, {"json", {{"id", "new"}}}}}}});
  rule({{"path", "/vm/machines/slow"}, {"responses", {{{"status", 200}, {"delay_ms", 900}, {"json", Value::object()}}}}});
  // Starts as a failure, so the check after the join passes only if the thread has really stored a
  // success.
  base::Result<VMInfo> created = base::fail("not run");
  // The thread writes created through a reference. The main thread leaves it alone until the join,
  // which both keeps the variable alive and makes the written value visible.
  std::thread creator([&] { created = c->CreateVirtualMachine(CreateVMRequest{.Brick = "b"}); });
  // The slow request runs while the creation is with the backend.
  test_support::waitUntil([&] { return !requests("/vm/machines").empty(); });
  // Sent only once the creation has reached the backend, so the two overlap: this call should give
  // up after about 400 ms while the creation waits out its 900 ms. That shows that lifting the
  // limit for one request does not change it for another one on the same client.
  auto slow = c->GetVMInfo("slow");
  // Joined before any assertion. A fatal one returns from the test at once, and destroying a
  // thread that is still joinable ends the whole process.
  creator.join();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->ID, "new");
  ASSERT_FALSE(slow);
  // No reply came, so there is no ErrorResponse to look for. The failure is described by the
  // transport detail instead, and its kind separates a timeout from other connection problems.
  auto* d = slow.error().find<base::http::TransportErrorDetail>();
  ASSERT_NE(d, nullptr) << slow.error().text();
  EXPECT_EQ(d->kind, base::http::TransportFailure::kTimeout);
}

}  // namespace
}  // namespace morvane::testing
