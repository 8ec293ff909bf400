// Encodings of the VM, brick, drive, infrastructure and SFTP records: keys
// in order, absent against present-but-empty fields, and what a reply may
// hold.
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "morvane/types/read_record.h"
#include "morvane/client.h"

namespace morvane::types {
namespace {

using base::json::Value;
using Strings = std::vector<std::string>;

using testing::read;
template <class T>
std::string write(const T& v) {
  return base::json::encode_text(v, {.escape_html = true});
}

TEST(EndpointRecords, Encodings) {
  struct Case {
    std::string name, got, want;
  };
  RSAPublicKey key{.N = {0x01, 0x00}, .E = 65537};
  std::vector<Case> cases = {
      {"SystemInfoRequest is one flat object",
       write(SystemInfoRequest{.Date = 7,
                               .ServiceInfo = {"amd64", "linux", Value("1.2"), "sv", "cfg"},
                               .SystemInfo = {"host", "dom"},
                               .SystemStats = {Value(4), Value{{"total", 8}}, Value::array(), Value()}}),
       R"({"date":7,"arch":"amd64","os":"linux","version":"1.2","subvariant":"sv","config":"cfg","hostname":"host",)"
       R"("domain":"dom","cpus":4,"memory":{"total":8},"network":[],"driveStats":null})"},
      {"VMRegistrationRequest without IP and key",
       write(VMRegistrationRequest{.ID = "v1", .ProtocolVer = 3}),
       R"({"id":"v1","pubkey":null,"ip":"","protocolVer":3})"},
      {"VMRegistrationRequest with IPv6 and key",
       write(VMRegistrationRequest{.ID = "v1", .PublicKey = key, .IP = *IPAddress::Parse("2001:db8::1")}),
       R"({"id":"v1","pubkey":{"modulus":"100","publicExponent":"10001"},"ip":"2001:db8::1","protocolVer":0})"},
      {"BrickChanges with only VCores present and 0", write(BrickChanges{.VCores = 0}), R"({"vcores":0})"},
      {"BrickChanges with nothing present", write(BrickChanges{}), "{}"},
      {"CreateVMRequest minimal", write(CreateVMRequest{.Brick = "b", .Name = "n", .Team = "t"}),
       R"({"brick":"b","name":"n","team":"t"})"},
      {"CreateVMRequest with an empty project and params",
       write(CreateVMRequest{.Brick = "b", .Project = "", .Mac = "m", .Params = Value{{"a", 1}}}),
       R"({"brick":"b","name":"","team":"","project":"","mac":"m","params":{"a":1}})"},
      {"BrickSpec with an empty whitelist",
       write(BrickSpec{.Name = "n", .Whitelist = BrickWhitelist{.TeamIDs = Strings{}}}),
       R"({"name":"n","description":"","setup":"","vcores":0,"maxMemBytes":0,"realmID":"",)"
       R"("whitelist":{"teamIDs":[],"userIDs":null}})"},
      {"LibvirtBrickConfig without video",
       write(LibvirtBrickConfig{.Image = {"p", "v"}, .Pty = true, .Devices = std::map<std::string, uint64_t>{{"gpu", 2}}}),
       R"({"image":{"pool":"p","volume":"v"},"pty":true,"clockOffset":"","nic":"","devices":{"gpu":2},)"
       R"("featuresXML":"","clockXML":"","cpuFeatures":null})"},
      {"BrickInfo keeps its Timestamp",
       write(BrickInfo{.ID = "b", .Format = "qcow2", .Created = Timestamp::FromUnixMilli(5)}),
       R"({"id":"b","name":"","description":"","setup":"","vcores":0,"maxMemBytes":0,"realmID":"","creatorID":"",)"
       R"("externalServers":null,"format":"qcow2","created":5})"},
      {"VmTemplate", write(VmTemplate{.Name = "t", .ProjectID = "p"}),
       R"({"name":"t","brick":"","drives":null,"pid":"p"})"},
      {"ProxyRegistration", write(ProxyRegistration{{"10.1.2.3", 7000}, 99}),
       R"({"address":{"host":"10.1.2.3","port":7000},"expires":99})"},
      {"InitObjectUploadRequest", write(InitObjectUploadRequest{.SizeBytes = 1, .AdditionalParams = Value{{"k", "v"}}}),
       R"({"sizeBytes":1,"expectedSHA256Hex":"","fileType":"","realmID":"","additionalData":{"k":"v"}})"},
      {"vmLogEntry without a fraction", write(vmLogEntry{{Timestamp::FromUnix(1700000000, 0), 0}, "d"}),
       R"({"ts":"2023-11-14T22:13:20Z","data":"d"})"},
      {"vmLogEntry with a fraction and an offset",
       write(vmLogEntry{{Timestamp::FromUnix(1700000000, 120000000), -5 * 3600 - 1800}, "d"}),
       R"({"ts":"2023-11-14T16:43:20.12-05:30","data":"d"})"},
      {"DriveChanges with nothing present", write(DriveChanges{}), "{}"},
      {"DriveChanges with an empty project", write(DriveChanges{.Project = ""}), R"({"project":""})"},
      {"VMConfigChanges with AutoStart false", write(VMConfigChanges{.AutoStart = false}), R"({"autoStart":false})"},
      {"VMConfigChanges with AutoStart absent", write(VMConfigChanges{.Name = "n"}), R"({"name":"n"})"},
      {"DriveSpec without team and project", write(DriveSpec{.Name = "d"}),
       R"({"name":"d","realmID":"","poolID":"","format":"","sizeBytes":0,"key":"","keyAllowWrite":false})"},
      {"DriveInfo", write(DriveInfo{.ID = "d", .Project = "", .PoolID = "p", .Committed = true}),
       R"({"id":"d","name":"","ownerID":"","project":"","realmID":"","poolID":"p","format":"","sizeBytes":0,)"
       R"("readonly":false,"committed":true,"created":0,"modified":0})"},
      {"DriveTransferInfo without a message", write(DriveTransferInfo{.ID = "t", .Progress = 50}),
       R"({"id":"t","driveID":"","srcPoolID":"","destPoolID":"","status":"","progress":50,"created":0})"},
      {"NFSDriveInfo with empty options", write(NFSDriveInfo{.ID = "n"}),
       R"({"id":"n","name":"","host":"","path":"","realmID":""})"},
      {"VMConfigInfo with a Slurm account",
       write(VMConfigInfo{.ID = "c", .SlurmAccount = SlurmAccountInfo{"a", "p", 1, 2}}),
       R"({"id":"c","name":"","ownerID":"","brickID":"","realmID":"","autoStart":false,"running":false,)"
       R"("slurmAccount":{"account":"a","partition":"p","maxJobs":1,"maxCPUs":2},"created":0,"modified":0})"},
      {"CostFunction", write(CostFunction{.ID = "c", .CostPerHour = 0.25}),
       R"({"id":"c","name":"","description":"","costPerHour":0.25})"},
      {"ExternalSFTPSpec without lists", write(ExternalSFTPSpec{.Name = "s", .Port = 22}),
       R"({"name":"s","hostname":"","port":22,"allowedList":{"teamIDs":null,"userIDs":null,"projectIDs":null},)"
       R"("expiration":0})"},
      {"ExternalSFTPInfo puts the description's keys first", write(ExternalSFTPInfo{.Name = "s", .ID = "i", .Created = 1}),
       R"({"name":"s","hostname":"","port":0,"allowedList":{"teamIDs":null,"userIDs":null,"projectIDs":null},)"
       R"("expiration":0,"id":"i","created":1,"updated":0})"},
      {"ExternalSFTPChanges with only a port", write(ExternalSFTPChanges{.Port = 2222}), R"({"port":2222})"},
      {"ExternalSFTPChanges with an empty allow list", write(ExternalSFTPChanges{.AllowedList = ExternalSFTPAllowList{}}),
       R"({"allowedList":{"teamIDs":null,"userIDs":null,"projectIDs":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(EndpointRecords, ReadingReplies) {
  auto vm = read<VMInfo>(R"({"ID":"v","drives":null,"authedUsers":["u"],"extra":{"x":1},"protocolVer":0})");
  ASSERT_TRUE(vm) << vm.error().text();
  EXPECT_EQ(vm->ID, "v");  // keys matched without regard to case
  EXPECT_FALSE(vm->Resources.has_value());
  EXPECT_EQ(vm->Drives, (std::map<std::string, std::string>{}));  // null: present and empty
  EXPECT_EQ(vm->AuthedUsers, Strings{"u"});
  EXPECT_EQ(vm->ProtocolVer, 0);  // present and 0

  auto upload = read<ObjectUploadInfo>(R"({"chunkSizeBytes":5})");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->ChunkSizeBytes, 0u);
  EXPECT_EQ(read<ObjectUploadInfo>(R"({"chunkSizeInBytes":5})")->ChunkSizeBytes, 5u);

  auto config = read<VMConfigInfo>(R"({"id":"c","autoStart":true})");
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->SlurmAccount.has_value());
  EXPECT_TRUE(config->AutoStart);
  EXPECT_EQ(read<CostFunction>(R"({"costPerHour":0.25})")->CostPerHour, 0.25);

  auto flat = read<SystemInfoRequest>(R"({"date":3,"os":"linux","domain":"d","memory":{"b":1}})");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->Date, 3);
  EXPECT_EQ(flat->ServiceInfo.OS, "linux");
  EXPECT_EQ(flat->SystemInfo.Domain, "d");
  EXPECT_EQ(flat->SystemStats.Memory, (Value{{"b", 1}}));

  auto reg = read<VMRegistrationRequest>(R"({"ip":"::ffff:10.0.0.1"})");
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_FALSE(reg->IP.empty());
  EXPECT_TRUE(read<VMRegistrationRequest>(R"({"ip":""})")->IP.empty());

  auto log = read<vmLogEntry>(R"({"ts":"2023-11-15T00:13:20.5+02:00","data":"x"})");
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_EQ(log->CreatedAt.Time.UnixMilli(), 1700000000500);
  EXPECT_EQ(log->CreatedAt.OffsetSeconds, 7200);
  EXPECT_EQ(write(*log), R"({"ts":"2023-11-15T00:13:20.5+02:00","data":"x"})");
}

// What a list or map of a VM or brick record holds once read: "unset",
// "empty" or the number of items.
template <class T, class M>
std::function<std::string(std::string_view)> heldBy(M T::*member) {
  return [member](std::string_view text) -> std::string {
    auto r = read<T>(text);
    if (!r) return "error: " + r.error().text();
    const auto& v = (*r).*member;
    if (!v) return "unset";
    return v->empty() ? "empty" : std::to_string(v->size());
  };
}

TEST(EndpointRecords, NullListsAndMapsReadAsEmptyAndMissingOnesStayUnset) {
  struct Case {
    std::string key;
    std::function<std::string(std::string_view)> held;
    std::string value;  // a present value of one item
  } cases[] = {
      {"drives", heldBy(&VMInfo::Drives), R"({"d1":"rw"})"},
      {"authedUsers", heldBy(&VMInfo::AuthedUsers), R"(["u"])"},
      {"managers", heldBy(&VMInfo::Managers), R"(["m"])"},
      {"externalServers", heldBy(&BrickInfo::ExternalServers), R"(["s"])"},
      {"devices", heldBy(&LibvirtBrickConfig::Devices), R"({"gpu":1})"},
      {"cpuFeatures", heldBy(&LibvirtBrickConfig::CPUFeatures), R"({"vmx":"require"})"},
      {"teamIDs", heldBy(&BrickWhitelist::TeamIDs), R"(["t"])"},
      {"userIDs", heldBy(&BrickWhitelist::UserIDs), R"(["u"])"},
      {"drives", heldBy(&VmTemplate::Drives), R"(["d"])"},
      {"users", heldBy(&AddAuthorizedUsersRequest::Users), R"(["u"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.held("{\"" + c.key + "\":null}"), "empty") << c.key;
    EXPECT_EQ(c.held("{}"), "unset") << c.key;
    EXPECT_EQ(c.held("{\"" + c.key + "\":" + c.value + "}"), "1") << c.key;
    EXPECT_EQ(c.held("{\"" + c.key + "\":5}").rfind("error: ", 0), 0u) << c.key;
  }
  // Nested records read the same way, and what was read empty is written so.
  auto brick = read<BrickInfo>(R"({"libvirt":{"devices":null},"whitelist":{"teamIDs":null}})");
  ASSERT_TRUE(brick) << brick.error().text();
  EXPECT_EQ(brick->Libvirt->Devices, (std::map<std::string, uint64_t>{}));
  EXPECT_FALSE(brick->Libvirt->CPUFeatures);
  EXPECT_EQ(brick->Whitelist->TeamIDs, Strings{});
  EXPECT_FALSE(brick->Whitelist->UserIDs);
  auto vm = read<VMInfo>(R"({"id":"v","drives":null,"managers":null})");
  ASSERT_TRUE(vm);
  EXPECT_EQ(write(*vm),
            R"({"id":"v","name":"","brick":"","os":"","team":"","owner":"","ownerType":"","active":false,)"
            R"("drives":{},"authedUsers":null,"managers":[],"realmID":"","start":0,"lastPing":0,"shutDown":0})");
}

TEST(EndpointRecords, WrongTypesFailTheDecoding) {
  struct Case {
    std::string name;
    base::Status st;
    std::string error;  // "" when any error will do
  };
  auto st = [](auto r) -> base::Status {
    if (!r) return base::fail(r.error());
    return {};
  };
  std::vector<Case> cases = {
      {"text where an integer is", st(read<BrickInfo>(R"({"vcores":"2"})")), ""},
      {"port past 16 bits", st(read<ProxyRegistration>(R"({"address":{"port":70000}})")), ""},
      {"negative device count", st(read<LibvirtBrickConfig>(R"({"devices":{"gpu":-1}})")), ""},
      {"object where a list is", st(read<DriveInfo>(R"({"id":["d"]})")), ""},
      {"bad IP text", st(read<VMRegistrationRequest>(R"({"ip":"10.0.0.300"})")), "invalid IP address: 10.0.0.300"},
      {"time as a number", st(read<vmLogEntry>(R"({"ts":1700000000})")),
       "Time.UnmarshalJSON: input is not a JSON string"},
      {"time that is not RFC 3339", st(read<vmLogEntry>(R"({"ts":"yesterday"})")), ""},
      {"float where an integer is", st(read<DriveLimits>(R"({"maxDrives":1.5})")), ""},
      {"SystemInfoRequest part of the wrong type", st(read<SystemInfoRequest>(R"({"hostname":5})")), ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(c.st.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace morvane::types
