/*
 * Checks how named events turn into shell commands for root and for users. A test fills a
 * configuration that maps an event to actions and an action to command groups, then triggers the
 * event on a manager built over a fake runner and an in-memory event store. The runner shows what
 * was run and for whom, while the store keeps the exit codes that decide whether a once-only
 * command is due again. Groups whose name ends in -async run in the background, so tests that use
 * them call Wait before reading results.
 */
#include "vmcontrol/hooks/hooks.h"

#include <gtest/gtest.h>

#include <set>

#include "vmcontrol/drives/fake_runner.h"

namespace vmcontrol::hooks {
namespace {

// Records events and command runs; "ok" statuses come from exit code 0.
class MemoryEvents : public EventStore {
 public:
  base::Status MarkEventAsCompleted(const std::string& name) override {
    events.push_back(name);
    return {};
  }
  base::Status LogCommandStatus(const std::string& user, const std::string& key, std::chrono::system_clock::time_point,
                                int64_t exitCode) override {
    log.push_back(user + "/" + key + "=" + std::to_string(exitCode));
    if (exitCode == 0) succeeded.insert(user + "/" + key);
    return {};
  }
  // One run with exit code 0 is enough for a lasting yes, since a later failure does not remove
  // the key. A command that was never run gives false, not an error.
  base::Result<bool> GetCommandStatus(const std::string& user, const std::string& key) override {
    return succeeded.count(user + "/" + key) > 0;
  }
  std::vector<std::string> events, log;
  std::set<std::string> succeeded;
};

// The list is sorted because background commands can finish in any order. Root commands have an
// empty user, so their lines start with the bare arrow.
std::vector<std::string> commands(testing::FakeRunner& r) {
  std::vector<std::string> out;
  for (const auto& c : r.calls()) out.push_back(c.user + "> " + c.command);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HooksTest, ParametersAreSubstitutedAsSingleShellWords) {
  // Each value is wrapped in single quotes, so the semicolon in the drive name stays part of one
  // word and does not start a second command. A placeholder used twice is filled twice.
  EXPECT_EQ(parseCommand("mount @:driveName: @:driveSlot: @:driveName:", {{"driveName", "x; id"}, {"driveSlot", "3"}}),
            "mount 'x; id' '3' 'x; id'");
  // A quote cannot be escaped inside single quotes. The value therefore closes the quoting, adds
  // an escaped quote and opens it again.
  EXPECT_EQ(parseCommand("echo @:user:", {{"user", "o'neil"}}), R"(echo 'o'\''neil')");
  // A placeholder without a matching parameter stays in the command as written.
  EXPECT_EQ(parseCommand("echo @:other:", {{"user", "bob"}}), "echo @:other:");
}

TEST(HooksTest, DriveAttachedRunsRootGroupsInOrderWithTheDriveParameters) {
  testing::FakeRunner runner;
  MemoryEvents store;
  CManagerConfig cfg;
  cfg.eventActions["drive_attached"] = {"mount"};
  cfg.rootCommands["mount"] = {{"a", "attach @:driveName: @:driveSlot: @:driveType:"}};
  cfg.rootCommands["mount-async"] = {{"b", "notify @:driveName:"}};
  CManager m(runner, store, cfg);
  HookDispatcher d;
  // Subscribing only registers the handler with the dispatcher. No command runs until the handler
  // is called with a drive below.
  HookableEvents().at("drive_attached").subscriptor(d, m);
  ASSERT_EQ(d.driveAttached.size(), 1u);
  EXPECT_EQ(d.driveAttached[0].Name, "DriveAttachedActions");
  drives::Drive drive;
  drive.Name = "x; id";
  drive.DiskNum = 3;
  drive.DriveType = "native";
  EXPECT_TRUE(d.driveAttached[0].Handler(drive));
  m.Wait();
  // The drive's fields arrive as command parameters, with DiskNum 3 filling driveSlot as the
  // quoted word '3'.
  EXPECT_EQ(commands(runner), (std::vector<std::string>{"> attach 'x; id' '3' 'native'", "> notify 'x; id'"}));
  EXPECT_EQ(store.events, std::vector<std::string>{"drive_attached"});
  // Only the waited-for command is logged, under "<user>_as_root".
  EXPECT_EQ(store.log, std::vector<std::string>{"_as_root/a=0"});
}

TEST(HooksTest, UserCommandsRunOncePerTriggerExpandedAndAsync) {
  testing::FakeRunner runner;
  MemoryEvents store;
  CManagerConfig cfg;
  cfg.eventActions["user_logged_in"] = {"login"};
  cfg.userCommands["login"] = {{"w", "greet @:user:"}};
  cfg.userCommands["login-async"] = {{"bg", "sync @:user:"}};
  cfg.userOnceCommands["login"] = {{"o", "setup @:user:"}};
  cfg.userOnceCommands["login-async"] = {{"oa", "index @:user:"}};
  CManager m(runner, store, cfg);
  m.Trigger("user_logged_in", {{"user", "bob"}});
  m.Wait();
  // One trigger starts all four groups as bob: plain and once-only, each waited for and in the
  // background.
  EXPECT_EQ(commands(runner), (std::vector<std::string>{"bob> greet 'bob'", "bob> index 'bob'", "bob> setup 'bob'",
                                                        "bob> sync 'bob'"}));
  // The once-only waited command succeeded: a second trigger skips it.
  m.Trigger("user_logged_in", {{"user", "bob"}});
  m.Wait();
  auto all = commands(runner);
  // After two triggers the once-only command has still run once, because its success was stored,
  // while the plain command has run twice.
  EXPECT_EQ(std::count(all.begin(), all.end(), "bob> setup 'bob'"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "bob> greet 'bob'"), 2);
}

TEST(HooksTest, FailedOnceCommandRunsAgainAndNoUserMeansRootOnly) {
  // Every command fails with exit status 1, so the store never records a success.
  testing::FakeRunner runner(base::fail("exit status 1"));
  MemoryEvents store;
  CManagerConfig cfg;
  cfg.eventActions["vpn_connected"] = {"vpn"};
  cfg.rootOnceCommands["vpn"] = {{"route", "ip route add"}};
  // The trigger carries no user, so this command has nobody to run as and must be missing from the
  // list below.
  cfg.userCommands["vpn"] = {{"u", "never"}};
  CManager m(runner, store, cfg);
  m.Trigger("vpn_connected", {});
  m.Trigger("vpn_connected", {});
  // Both triggers ran the once-only command, as a failure does not use up its one run. Wait is not
  // needed because the group is not a background one.
  EXPECT_EQ(commands(runner), (std::vector<std::string>{"> ip route add", "> ip route add"}));
  EXPECT_EQ(store.log, (std::vector<std::string>{"_as_root/route=1", "_as_root/route=1"}));
}

TEST(HooksTest, ActionWaitsPerUserForItsRequiredEvent) {
  testing::FakeRunner runner;
  MemoryEvents store;
  CManagerConfig cfg;
  cfg.eventActions["user_logged_in"] = {"home"};
  // The action has to hold back its commands until home_drive_attached has been seen, even though
  // its own trigger arrives first.
  cfg.actions["home"] = {"user_logged_in", {"home_drive_attached"}};
  cfg.rootCommands["home"] = {{"k", "link @:user:"}};
  CManager m(runner, store, cfg);
  m.Trigger("user_logged_in", {{"user", "ann"}});
  m.Trigger("user_logged_in", {{"user", "bob"}});
  // A second login by the same user while the action is waiting must not queue the command twice:
  // bob appears once below.
  m.Trigger("user_logged_in", {{"user", "bob"}});
  EXPECT_TRUE(runner.calls().empty());
  // This event names no user. The held triggers are replayed with the parameters they came with,
  // giving one command for ann and one for bob.
  m.Trigger("home_drive_attached", {});
  EXPECT_EQ(commands(runner), (std::vector<std::string>{"> link 'ann'", "> link 'bob'"}));
  // Once met, later triggers run at once.
  m.Trigger("user_logged_in", {{"user", "cy"}});
  EXPECT_EQ(commands(runner).size(), 3u);
}

}  // namespace
}  // namespace vmcontrol::hooks
