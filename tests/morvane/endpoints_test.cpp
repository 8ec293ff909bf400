// The endpoint families against the fake backend's generic mode: every
// operation's method, raw target and body bytes, and how failures read.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "morvane/fixture.h"

namespace morvane::testing {
namespace {

using base::json::Value;
using namespace morvane::types;
using Strings = std::vector<std::string>;

constexpr const char* kJson = "application/json; charset=utf-8";

template <class T>
base::Status ok(const base::Result<T>& r) {
  if (!r) return base::fail(r.error());
  return {};
}

class Endpoints : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ASSERT_TRUE(fake().configure({{"generic", true}}));
  }
};

// One call per row; the fake records what arrived, in order.
struct Case {
  std::string call;
  std::function<base::Status(clientImpl&)> run;
  std::string method, target, body, content_type;
};
#define OP(METHOD, TARGET, BODY, CTYPE, ...) \
  Case { #__VA_ARGS__, [&](clientImpl& c) { return ok(c.__VA_ARGS__); }, METHOD, TARGET, BODY, CTYPE }

TEST_F(Endpoints, EveryOperationSendsItsMethodTargetAndBody) {
  auto c = client();
  UploadObjectChunkOpts chunk;
  chunk.Type = "iso";
  chunk.Hash = "h1";
  chunk.ChunkIndex = 0;
  chunk.Data = {0x00, 0x01, 0xff};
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
  for (const auto& cs : cases) {
    auto st = cs.run(*c);
    EXPECT_TRUE(st) << cs.call << ": " << st.error().text();
  }
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& cs = cases[i];
    EXPECT_EQ(reqs[i].method, cs.method) << cs.call;
    EXPECT_EQ(reqs[i].target, cs.target) << cs.call;
    EXPECT_EQ(reqs[i].body, cs.body) << cs.call;
    EXPECT_EQ(reqs[i].header("Content-Type"), cs.content_type) << cs.call;
  }
}
#undef OP

}  // namespace
}  // namespace morvane::testing
