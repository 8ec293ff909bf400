/*
 * Exercises the core request handler by sending it encoded requests over a fake connection and
 * decoding what comes back. The fixture passes in fakes for the drives, the database repair, the
 * domain lookup and the process exit, so a test can read counters and recorded statuses instead of
 * touching the machine. Requests go through ask, which sets the caller's permissions and role and
 * hands back the reply, and errorMessage then unpacks a refusal. The first test stands apart and
 * checks the two domain lookups directly.
 */
#include "vmcontrol/handlers/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "vmcontrol/drives/fake_runner.h"
#include "vmcontrol/fake_conn.h"
#include "vmcontrol/handlers/fs.h"

namespace vmcontrol::handlers {
namespace {

using base::msgpack::Value;

TEST(CoreTest, DomainScriptRunsThroughTheRunnerAndLinuxReadsTheHostsDomain) {
  // The fake runner records the call and the lookup's result is thrown away, so this half checks
  // what would be run, not how its output is read.
  testing::FakeRunner runner;
  (void)PowershellDomainName(runner);
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].script, "(Get-WmiObject Win32_ComputerSystem).Domain");
  // Calling rfind with position 0 tests for a prefix. The added space makes the interpreter a
  // whole word, so a longer program name that starts the same way would not pass.
  EXPECT_EQ(calls[0].command.rfind(std::string(util::commandrunner::kPowershellInterpreter) + " ", 0), 0u)
      << calls[0].command;

  auto dir = ::testing::TempDir();
  struct Case {
    const char* host;
    const char* resolv;
    const char* want;
  };
  // These rows fix the order of preference. A dotted host name decides by itself: box.corp.example
  // gives corp.example although the file says other.example. For a bare host, a domain line beats
  // a search line even when it comes later, and without one the first search entry is taken. A
  // file with neither gives an empty string.
  const Case cases[] = {
      {"box.corp.example", "domain other.example\n", "corp.example"},
      {"box", "# comment\nsearch a.example b.example\ndomain d.example\n", "d.example"},
      {"box", "search a.example b.example\n", "a.example"},
      {"box", "nameserver 127.0.0.1\n", ""},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/resolv.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before DNSDomainName opens it. Opening it also truncates, so nothing from the previous
    // case remains.
    std::ofstream(path) << c.resolv;
    EXPECT_EQ(DNSDomainName(c.host, path), c.want) << c.host << " / " << c.resolv;
  }
  // A file that cannot be opened gives the same empty answer as one without a domain.
  EXPECT_EQ(DNSDomainName("box", dir + "/missing.conf"), "");
}

// The primary-drive questions of system_status; nothing else is asked.
class StatusDrives : public drives::drivemanager::DriveManager {
 public:
  // Tests set these two flags between requests. They feed GetPrimaryDrive and
  // GetHomeDriveOperationsCompleteStatus, which together decide whether the home drive counts as
  // attached.
  bool primary = false, complete = false;
  base::Status AddDrive(DrivePtr) override { return {}; }
  void AddListenerOnDriveAttached(drives::drivemanager::DriveListener) override {}
  void AddListenerOnHomeDriveAttached(drives::drivemanager::DriveListener) override {}
  base::Result<DrivePtr> AttachDrive(const AttachDriveParams&) override { return base::fail("no"); }
  std::optional<std::map<std::string, drives::DriveBenchmarkResult>> BenchmarkDrive(const DetachDriveParams&) override {
    return std::nullopt;
  }
  base::Status DeleteAllDrives() override { return {}; }
  base::Status DeleteDrive(const std::string&) override { return {}; }
  base::Status DetachDrive(const DetachDriveParams&) override { return {}; }
  bool DriveAttached(const DetachDriveParams&) override { return false; }
  base::Result<DrivePtr> GetDriveByID(const std::string&) override { return base::fail("no"); }
  std::optional<std::map<std::string, drives::DriveStats>> GetDriveUsages(const DetachDriveParams&) override {
    return std::nullopt;
  }
  base::Result<std::vector<drives::Drive>> GetDrives() override { return std::vector<drives::Drive>{}; }
  base::Result<agentcore::files::fileops::FileOperatorPtr> GetFileOperatorForDrive(const std::string&) override {
    return base::fail("no");
  }
  bool GetHomeDriveOperationsCompleteStatus() override { return complete; }
  // Having no primary drive is a successful result that holds an empty optional, which is
  // different from the failed result that GetDriveByID returns.
  base::Result<std::optional<drives::Drive>> GetPrimaryDrive() override {
    if (!primary) return std::optional<drives::Drive>{};
    drives::Drive d;
    d.DiskNum = 1;
    return std::optional<drives::Drive>(d);
  }
  base::Status ResizeDrive(const AttachDriveParams&) override { return {}; }
};

// Repair fails with a fixed text, so a test can recognise that text in the reply and use the
// counter to tell whether the store was reached at all.
class FailingRepair : public DBRepairer {
 public:
  std::atomic<int> calls{0};
  base::Status RepairDB() override {
    ++calls;
    return base::fail("rename: no such file");
  }
};

struct CoreFixture : ::testing::Test {
  std::shared_ptr<StatusDrives> drives = std::make_shared<StatusDrives>();
  std::shared_ptr<FailingRepair> repair = std::make_shared<FailingRepair>();
  // Statuses passed to the exit hook are collected here, so a forced stop leaves the test process
  // running.
  std::vector<int> exits;
  int stops = 0;
  std::shared_ptr<CoreHandler> core;

  // The callbacks capture the fixture, so they may run only while it is alive. The wait at the end
  // lets the injected lookup finish before a test asks for the domain name.
  void SetUp() override {
    CoreOptions o;
    o.store = repair;
    o.domainLookup = [] { return std::string("corp.test"); };
    o.exitProcess = [this](int status) { exits.push_back(status); };
    core = NewCoreHandler(
        "", "", "", [this] { ++stops; }, drives, o);
    core->WaitDomainLookup();
  }
  // Runs one request from a user with perms and role; the reply.
  connection::Reply ask(const std::string& type, const std::string& payload, agentcore::permissions::Permission perms,
                        agentcore::permissions::Role role = agentcore::permissions::RoleUser) {
    auto conn = std::make_shared<testing::FakeConn>(perms);
    // GetUser hands out a pointer to a const user, so the cast is needed to set the role. It must
    // happen before Handle, which judges the request by that user.
    std::const_pointer_cast<agentcore::connection::UserInfo>(conn->GetUser())->Role = role;
    core->Handle(conn->MakeRequest(7, type, payload));
    // A fatal ASSERT does not compile in a function that returns a value. The count is therefore
    // checked with EXPECT, and the next line falls back to an empty reply so that index 0 is not
    // read from an empty vector.
    EXPECT_EQ(conn->replies.size(), 1u) << type;
    return conn->replies.empty() ? connection::Reply{} : conn->replies[0];
  }
  static std::string errorMessage(const connection::Reply& r) {
    agentcore::connection::VMError e;
    EXPECT_TRUE(r.IsError);
    EXPECT_TRUE(agentcore::connection::AgentCodec().Decode(r.Payload, e));
    return e.Message;
  }
};

TEST_F(CoreFixture, StopNeedsTheBitAndForceEndsTheProcessWithoutReply) {
  const std::string force = base::msgpack::encode(stopRequest{true});
  // The force flag does not get round the permission check. The refused request must leave both
  // the stop counter and the exit list untouched, which the checks after the next request also
  // cover.
  EXPECT_EQ(errorMessage(ask("core:stop", force, agentcore::permissions::Permission(286))),
            "[permission-denied]: core:stop: missing permission: {PermKillController}");
  auto r = ask("core:stop", base::msgpack::encode(stopRequest{false}), agentcore::permissions::PermKillController);
  EXPECT_FALSE(r.IsError);
  // Success without data is answered with an encoded nil, not with an empty payload.
  EXPECT_EQ(r.Payload, base::as_bytes(base::msgpack::encode(Value::nil())));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(exits.empty());
  // The forced request gets its own connection because ask insists on exactly one reply. The
  // injected exit hook returns, so Handle comes back and the recorded status 0 can be checked.
  auto conn = std::make_shared<testing::FakeConn>(agentcore::permissions::PermKillController);
  core->Handle(conn->MakeRequest(8, "core:stop", force));
  EXPECT_EQ(exits, std::vector<int>{0});
  // The byte 0xc1 is never used in MessagePack, so the payload cannot be decoded. Only the error
  // code at the start is compared, which leaves the decoder free to word the rest.
  EXPECT_EQ(
      errorMessage(ask("core:stop", "\xc1", agentcore::permissions::PermKillController)).rfind("[bad-payload]:", 0),
      0u);
}

TEST_F(CoreFixture, RepairNeedsAManagerAndAnswersTheStoresError) {
  // Holding every permission does not make up for the missing role, and the counter below shows
  // that the refusal comes before the store is called.
  EXPECT_EQ(errorMessage(ask("core:repair_db", "", agentcore::permissions::PermAll)),
            "[role-insufficient]: core:repair_db: insufficient role, need RoleManager");
  EXPECT_EQ(repair->calls, 0);
  // The opposite mix, a manager without permissions, gets through to the store. The store's text
  // comes back as it is, without a bracketed code in front.
  EXPECT_EQ(
      errorMessage(ask("core:repair_db", "", agentcore::permissions::PermNone, agentcore::permissions::RoleManager)),
      "rename: no such file");
  EXPECT_EQ(stops, 0);
}

TEST_F(CoreFixture, StatusAndSystemInfo) {
  struct Case {
    bool primary, complete, attached;
  };
  // The drive is reported as attached only when a primary drive exists and its home operations are
  // complete. With just one of the two flags set, the answer is false.
  for (auto c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
    drives->primary = c.primary;
    drives->complete = c.complete;
    systemStatusResponse s;
    ASSERT_TRUE(ask("core:system_status", "", agentcore::permissions::PermNone).ExtractPayload(s));
    EXPECT_EQ(s.HomeDriveAttached, c.attached);
    // The date is compared in whole seconds since the epoch, with 5 seconds of slack for the time
    // the request takes.
    EXPECT_NEAR(static_cast<double>(s.Date), static_cast<double>(std::time(nullptr)), 5);
  }
  systemInfoResponse info;
  ASSERT_TRUE(ask("core:system_info", "", agentcore::permissions::PermNone).ExtractPayload(info));
  EXPECT_EQ(info.DomainName, "corp.test");
  EXPECT_FALSE(info.HostName.empty());
}

TEST_F(CoreFixture, DocumentationAndServiceListOfOthers) {
  std::map<std::string, Documentation> docs;
  ASSERT_TRUE(ask("core:documentation", "", agentcore::permissions::PermNone).ExtractPayload(docs));
  // The keys are method names without the service prefix, which is why the entry is looked up as
  // stop and not core:stop.
  EXPECT_EQ(docs.size(), 7u);
  EXPECT_TRUE(docs["stop"].Request.find("force"));
  // No file system is needed here, because the handler is asked only about its methods and
  // documentation.
  auto fs = NewFSHandler(nullptr);
  core->AddServices({{"fs", fs}});
  ServiceInfoResponse info;
  ASSERT_TRUE(ask("core:service_info", "", agentcore::permissions::PermNone).ExtractPayload(info));
  // The core service does not list itself: the result holds just the one service that was added.
  EXPECT_EQ(info.Services, std::vector<std::string>{"fs"});
  // This count is larger than the 18 documented entries checked below, so the method list and the
  // documentation have to be kept up to date separately.
  EXPECT_EQ(info.Methods["fs"].size(), 23u);
  EXPECT_TRUE(info.Capabilities.FileSystemElevated);
  // The fs service documents 9 targets and their twins, for anyone.
  auto conn = std::make_shared<testing::FakeConn>(agentcore::permissions::PermNone);
  fs->Handle(conn->MakeRequest(1, "fs:documentation", ""));
  ASSERT_EQ(conn->replies.size(), 1u);
  std::map<std::string, Documentation> fsDocs;
  ASSERT_TRUE(conn->replies[0].ExtractPayload(fsDocs));
  EXPECT_EQ(fsDocs.size(), 18u);
  EXPECT_TRUE(fsDocs.count("create_symlink_elevated"));
  EXPECT_FALSE(fsDocs.count("write"));
}

}  // namespace
}  // namespace vmcontrol::handlers
