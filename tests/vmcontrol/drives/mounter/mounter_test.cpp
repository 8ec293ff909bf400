// The mount manager and the NTFS/BitLocker mounter over a recording script
// runner, a counting sleeper and a recording security call.
#include <filesystem>
#include <future>

#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentcore/util/errors.h"
#include "vmcontrol/drives/fake_runner.h"
#include "vmcontrol/drives/mounter/script_fakes.h"
#include "vmcontrol/drives/temp_dir.h"
#include "vmcontrol/log_capture.h"

namespace vmcontrol::drives::mounter {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks which scripts a mount, unmount or resize produces, in what order, and what happens when a
// step fails. Scripts, pauses and access-list calls all land in recorders owned by the fixture,
// and drive D maps to a temporary folder, so no disk is touched. A mount takes the drive letter
// away, brings the disk online, then either unlocks or initializes and encrypts the volume, and
// sets the access list last. The final test covers the layer below, where a script becomes a
// temporary file and a command.
base::msgpack::Value secret16() {
  std::string s;
  for (int i = 0; i < 16; ++i) s += static_cast<char>(i);
  return base::msgpack::Value::bin(s);
}
// The same sixteen bytes as secret16(), unwrapped, so both constants below fit either form.
base::Bytes bytes16() {
  base::Bytes b;
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}
// Eight groups of six digits, one per byte pair. A pair is read high byte first and multiplied by
// 11: bytes 02 03 are 515, and 515 * 11 = 5665 gives `005665`.
constexpr const char* kRecovery = "000011005665011319016973022627028281033935039589";
// The sixteen bytes in Base64, which is the form the volume's password takes on standard input.
constexpr const char* kBase64 = "AAECAwQFBgcICQoLDA0ODw==";

// DiskNum is left alone because the scripts take their disk from the device name: `xvdb` is disk 1
// whatever the record says.
Drive drive(const std::string& id, const std::string& device, bool initialized, bool readOnly = false) {
  Drive d;
  d.ID = id;
  d.DeviceName = device;
  d.MountPath = "D:/";
  d.Name = "Data";
  d.Initialized = initialized;
  d.ReadOnly = readOnly;
  return d;
}

class MounterTest : public ::testing::Test {
 protected:
  std::shared_ptr<drivemanager::MountManager> make() {
    MounterEnvironment env;
    env.scripts = scripts;
    env.sleeper = sleeper;
    env.mapper = platform::paths::HostPathMapper({{'D', root.path()}});
    // The call is noted before `aclResult` is returned, so a refused call shows up in `acl` as
    // well.
    env.setFilePermissions = [this](const std::string& owner, const std::vector<std::string>& users,
                                    const std::vector<std::string>& groups, uint32_t mask, const std::string& path,
                                    uint32_t mode, int protection, bool replace) -> base::Status {
      acl.push_back(fmt::format("{} u={} g={} {:#x} {} mode={} prot={} replace={}", owner, base::join(users, ","),
                                base::join(groups, ","), mask, path, mode, protection, replace));
      return aclResult;
    };
    return NewMountManager(env);
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& s : scripts->runs()) out.push_back(s.text.substr(0, s.text.find_first_of("\r\n")));
    return out;
  }

  vmcontrol::testing::TempDir root;
  std::shared_ptr<vmcontrol::testing::RecordingScripts> scripts =
      std::make_shared<vmcontrol::testing::RecordingScripts>();
  std::shared_ptr<vmcontrol::testing::CountingSleeper> sleeper =
      std::make_shared<vmcontrol::testing::CountingSleeper>();
  std::vector<std::string> acl;
  base::Status aclResult;
};

TEST(MounterValues, DerivedFromTheDrive) {
  struct Disk {
    std::string device;
    // The two prefixes count differently: `xvd` starts with b as 1, `sd` with a as 1. So `xvdb`
    // and `sda` are both disk 1, while `sdb` is disk 2.
    int want;
  } disks[] = {{"xvdb", 1}, {"sdb", 2}, {"sdc", 3}, {"sda", 1}, {"xvdz", 25}};
  for (const auto& c : disks) EXPECT_EQ(diskNumber(c.device).value_or(-1), c.want) << c.device;
  // `xvda` would come out as 0, which is no data disk. Capital letters and digits in the letter's
  // place are refused too.
  for (std::string bad : {"", "xvda", "sd1", "nvme0n1", "xvdB"})
    EXPECT_EQ(diskNumber(bad).error().text(), "device " + base::quote(bad) + " names no data disk");

  EXPECT_EQ(driveLetter("D:/"), "D");
  EXPECT_EQ(driveLetter("F:\\"), "F");
  EXPECT_EQ(mountPoint("D:/"), "D:\\");

  // Labels are cut at 32 bytes.
  EXPECT_EQ(volumeLabel(std::string(40, 'x')), std::string(32, 'x'));
  // Tab, NUL and the double quote are dropped, not replaced.
  EXPECT_EQ(volumeLabel(std::string("a\tb\"c") + '\0' + "d"), "abcd");
  // 31 ASCII bytes and a two-byte letter: the cut keeps whole characters.
  EXPECT_EQ(volumeLabel(std::string(31, 'x') + "\xc3\xa9z"), std::string(31, 'x'));

  EXPECT_EQ(to48DigitRecoveryKey(bytes16()), kRecovery);
  // Twenty bytes give the same eight groups as sixteen, so the surplus is ignored. Each group is
  // the largest possible, 65535 * 11 = 720885.
  base::Bytes ff(20, 0xff);
  std::string key = to48DigitRecoveryKey(ff);
  EXPECT_EQ(key, "720885720885720885720885720885720885720885720885");
  // Below sixteen bytes there is no key at all, not a shorter one.
  EXPECT_EQ(to48DigitRecoveryKey(base::Bytes(15, 1)), "");
}

TEST(MounterValues, ScriptsUseCrLfAndQuoteTheLabel) {
  EXPECT_EQ(diskOnlineScript(2), "select disk 2\r\nattributes disk clear readonly\r\nonline disk noerr");
  EXPECT_EQ(letterRemovalScript("E"), "select volume=E\r\nremove letter=E");
  EXPECT_EQ(lockCommand("D:\\"), "Lock-BitLocker -MountPoint 'D:\\' -ForceDismount");
  // The literal is split after `\x99` because the d of `disk` is a hex digit and would be read as
  // part of the escape.
  std::string init = initializeVolumeScript(1, "D",
                                            "Bob's \xe2\x80\x99"
                                            "disk",
                                            "$False");
  // PowerShell accepts the curly apostrophe as a single quote as well, so both kinds have to be
  // doubled or the label would end its string early.
  EXPECT_THAT(init, HasSubstr("-NewFileSystemLabel 'Bob''s \xe2\x80\x99\xe2\x80\x99"
                              "disk'"));
  EXPECT_THAT(init, HasSubstr("$diskNumber = 1\r\n"));
  for (const auto& s :
       {init, mountUnlockScript(1, "D", "$True"), resizeVolumeScript(3), enableBitLockerPasswordScript(1, "D")}) {
    // Looks for a bare line feed; `i > 0` covers a script that begins with one.
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == '\n') {
        ASSERT_TRUE(i > 0 && s[i - 1] == '\r') << s.substr(0, i);
      }
  }
}

TEST_F(MounterTest, UnlockMountKeepsPasswordsOutOfTheFile) {
  auto mm = make();
  // The folder gets a child so that removing it has to be recursive.
  std::filesystem::create_directories(root.path() + "/$Recycle.bin/x");
  auto d = drive("a", "xvdb", true);
  ASSERT_TRUE(mm->Mount(d, secret16(), {}));
  auto runs = scripts->runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].text, letterRemovalScript("D"));
  // Removing the letter may fail without harm to the mount, so such a failure is kept out of the
  // log.
  EXPECT_FALSE(runs[0].logOnFailure);
  EXPECT_EQ(runs[1].text, diskOnlineScript(1));
  EXPECT_EQ(runs[1].kind, "diskpart");
  EXPECT_EQ(runs[1].pattern, "vmc-script-*");
  EXPECT_EQ(runs[2].kind, "powershell");
  EXPECT_EQ(runs[2].pattern, "vmc-script-*.ps1");
  EXPECT_EQ(runs[2].text, mountUnlockScript(1, "D", "$False"));
  // The recovery key comes first and the Base64 password second.
  EXPECT_THAT(runs[2].stdinLines, ::testing::ElementsAre(kRecovery, kBase64));
  // The text of a script is written to a temporary file, so neither form of the secret may appear
  // in it.
  for (const auto& r : runs) {
    EXPECT_THAT(r.text, Not(HasSubstr(kRecovery)));
    EXPECT_THAT(r.text, Not(HasSubstr(kBase64)));
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/$Recycle.bin"));
  // Order matters: the first call replaces the whole list, the second adds the users to it. The
  // other way round, the replacement would wipe out the users' entry.
  EXPECT_THAT(acl,
              ::testing::ElementsAre(
                  "Administrator u=Administrator,NT AUTHORITY\\SYSTEM g= 0x10000000 D:\\ mode=2 prot=1 replace=true",
                  "Administrator u= g=BUILTIN\\Users 0x80000000 D:\\ mode=1 prot=0 replace=false"));

  // Read-only: "$True", and neither the recycle folder nor the ACL is touched.
  acl.clear();
  // The mount above deleted the folder, so it is made again to show that a read-only mount leaves
  // it.
  std::filesystem::create_directories(root.path() + "/$Recycle.bin");
  auto ro = drive("r", "xvdc", true, true);
  ASSERT_TRUE(mm->Mount(ro, secret16(), {}));
  EXPECT_EQ(scripts->runs().back().text, mountUnlockScript(2, "D", "$True"));
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/$Recycle.bin"));
  EXPECT_TRUE(acl.empty());
}

TEST_F(MounterTest, CreateRunsEveryStepAndSetsInitialized) {
  auto mm = make();
  auto d = drive("a", "sdb", false);
  // The double quotes are stripped from the label, while the apostrophe stays and is doubled in
  // the script.
  d.Name = "Team's \"files\"";
  ASSERT_TRUE(mm->Mount(d, secret16(), {}));
  // Mount changes the caller's drive, so the next mount of it will unlock rather than format.
  EXPECT_TRUE(d.Initialized);
  auto runs = scripts->runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[2].text, initializeVolumeScript(2, "D", "Team's files", "$False"));
  EXPECT_THAT(runs[2].text, HasSubstr("'Team''s files'"));
  EXPECT_TRUE(runs[2].stdinLines.empty());
  EXPECT_EQ(runs[3].text, enableBitLockerPasswordScript(2, "D"));
  // Enabling encryption gets the password alone; the recovery key is sent when unlocking.
  EXPECT_THAT(runs[3].stdinLines, ::testing::ElementsAre(kBase64));
  EXPECT_EQ(acl.size(), 2u);

  // A read-only create runs nothing.
  auto ro = drive("r", "sdc", false, true);
  EXPECT_EQ(mm->Mount(ro, secret16(), {}).error().text(),
            "[dest-read-only]: Cannot perform operation, destination read-only");
  // Still four: the read-only refusal comes before even the letter removal.
  EXPECT_EQ(scripts->runs().size(), 4u);
}

TEST_F(MounterTest, FailuresAndTheirTexts) {
  auto mm = make();
  struct Case {
    bool initialized;
    // `fail` is a piece of script text, and the recorder fails a script that contains it. `want`
    // shows the prefix that names the failed step.
    std::string fail, want;
  } cases[] = {
      {false, "Initialize-Disk",
       "failed to initialize BitLocker volume: failed to run powershell script: exit status 1"},
      {false, "manage-bde.exe -on",
       "failed to enable BitLocker volume: failed to run powershell script: exit status 1"},
      {true, "Unlock-BitLocker", "failed to unlock BitLocker volume: failed to run powershell script: exit status 1"},
  };
  for (const auto& c : cases) {
    scripts->failing = {c.fail};
    auto d = drive("a", "xvdb", c.initialized);
    auto st = mm->Mount(d, secret16(), {});
    ASSERT_FALSE(st) << c.fail;
    EXPECT_EQ(st.error().text(), c.want);
    // A create that stops half way leaves the flag false, so a new try starts again from
    // formatting.
    EXPECT_EQ(d.Initialized, c.initialized);
  }
  scripts->failing = {"Lock-BitLocker -MountPoint '"};
  auto d = drive("a", "xvdb", true);
  EXPECT_EQ(mm->Unmount(d).error().text(),
            "failed to lock BitLocker volume: failed to run powershell script: exit status 1");
  EXPECT_EQ(scripts->runs().back().text, lockCommand("D:\\"));
  scripts->failing = {"Resize-Partition -DiskNumber $diskNumber"};
  EXPECT_EQ(mm->Resize(d).error().text(),
            "failed to resize NTFS volume: failed to run powershell script: exit status 1");
  EXPECT_EQ(scripts->runs().back().text, resizeVolumeScript(1));

  // The letter-removal step never fails an operation.
  scripts->failing = {"remove letter="};
  EXPECT_TRUE(mm->Mount(d, secret16(), {}));

  // No device, no script.
  scripts->failing.clear();
  // The device name is resolved before the first script, so the count must not move for any of the
  // three operations.
  size_t before = scripts->runs().size();
  auto none = drive("n", "", true);
  EXPECT_EQ(mm->Mount(none, secret16(), {}).error().text(), "device \"\" names no data disk");
  EXPECT_EQ(mm->Resize(none).error().text(), "device \"\" names no data disk");
  EXPECT_EQ(mm->Unmount(none).error().text(), "device \"\" names no data disk");
  EXPECT_EQ(scripts->runs().size(), before);

  // A text secret is no byte string; the drive is free again afterwards.
  auto st = mm->Mount(d, base::msgpack::Value::str("pw"), {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("failed to extract secret bytes: could not extract bytes"));
  // Nil is accepted where text is not. The success also shows that the failed mount gave up its
  // claim on the drive.
  EXPECT_TRUE(mm->Mount(d, base::msgpack::Value::nil(), {}));
}

TEST_F(MounterTest, AccessListFailureLocksTheVolumeAgain) {
  auto mm = make();
  aclResult = base::fail("account unknown");
  auto mounted = drive("a", "xvdb", true);
  EXPECT_EQ(mm->Mount(mounted, secret16(), {}).error().text(), "account unknown");
  // By now the volume is unlocked, so it is locked again rather than left open with an access list
  // that was never set.
  EXPECT_EQ(scripts->runs().back().text, lockCommand("D:\\"));
  auto created = drive("c", "xvdc", false);
  EXPECT_EQ(mm->Mount(created, secret16(), {}).error().text(), "account unknown");
  // The flag is set after the access list, so a create whose scripts all worked still counts as
  // not initialized.
  EXPECT_FALSE(created.Initialized);
  EXPECT_EQ(scripts->runs().back().text, lockCommand("D:\\"));
}

TEST_F(MounterTest, DiskOnlineRetriesTenTimes) {
  vmcontrol::testing::LogCapture logs;
  auto mm = make();
  scripts->failing = {"online disk noerr"};
  auto d = drive("a", "xvdb", true);
  EXPECT_EQ(mm->Mount(d, secret16(), {}).error().text(),
            "failed to bring disk online: failed to run diskpart script: exit status 1");
  EXPECT_EQ(scripts->runs().size(), 12u);  // the letter removal and 11 runs
  // Ten pauses lie between eleven runs, each of 10 s, which makes the 100 s below. The sleeper
  // just adds them up.
  EXPECT_EQ(sleeper->calls, 10);
  EXPECT_EQ(sleeper->slept, std::chrono::seconds(100));
  std::vector<std::string> retries;
  for (const auto& l : logs.lines())
    if (vmcontrol::testing::LogCapture::Has(l, "failed to bring disk online, reattempting")) retries.push_back(l);
  ASSERT_EQ(retries.size(), 10u);
  // The count is what remains after the coming retry, so it runs from 9 down to 0 over the ten
  // lines.
  EXPECT_TRUE(vmcontrol::testing::LogCapture::Has(retries.front(), "in 10s (9 attempts remaining)"));
  EXPECT_TRUE(vmcontrol::testing::LogCapture::Has(retries.back(), "(0 attempts remaining)"));
}

TEST_F(MounterTest, ThisPlatformAnswersAtOnce) {
  // No script runner is set, so the default one answers.
  MounterEnvironment env;
  env.sleeper = sleeper;
  auto mm = NewMountManager(env);
  auto d = drive("a", "xvdb", true);
  EXPECT_EQ(mm->Mount(d, secret16(), {}).error().text(),
            "failed to bring disk online: failed to run diskpart script: not supported on this platform");
  // This error ends the retries at once; an exit status from the same step would have led to ten
  // pauses.
  EXPECT_EQ(sleeper->calls, 0);
  EXPECT_EQ(mm->Unmount(d).error().text(),
            "failed to lock BitLocker volume: failed to run powershell script: not supported on this platform");
}

TEST_F(MounterTest, OneOperationPerDriveAndPerDisk) {
  auto mm = make();
  // `entered` tells the test that the mount is inside its first script, and `release` lets that
  // script finish.
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  bool first = true;
  scripts->hook = [&](const Script&) {
    // Later scripts must pass straight through: setting `entered` a second time would throw.
    if (!first) return;
    first = false;
    entered.set_value();
    releaseFuture.wait();
  };
  auto a = drive("a", "xvdb", true);
  auto running = std::async(std::launch::async, [&] { return mm->Mount(a, secret16(), {}); });
  // Without this wait the calls below could run before the mount has claimed its drive and disk.
  entered.get_future().wait();
  auto again = drive("a", "xvdc", true);
  auto sameDisk = drive("b", "sdb", true);   // disk 2
  auto sameDisk1 = drive("b", "sda", true);  // disk 1 under another ID
  const std::string inUse = "[drive-in-use]: Drive is being worked on by another request";
  // Refused for the shared ID although the disks differ; the next one is refused for the shared
  // disk although the IDs differ. These must not be ASSERTs: returning early would hang, as the
  // destructor of `running` waits for a mount that nobody releases.
  EXPECT_EQ(mm->Unmount(again).error().text(), inUse);
  EXPECT_EQ(mm->Resize(sameDisk1).error().text(), inUse);
  release.set_value();
  EXPECT_TRUE(running.get());
  // Once the mount has ended, its ID and disk can be used again.
  EXPECT_TRUE(mm->Unmount(a));
  EXPECT_TRUE(mm->Resize(sameDisk));
}

// Feeds nothing to a real process: keeps the command, the script file's
// text and the input lines, and fails echoing the input.
class EchoingRunner : public vmcontrol::testing::FakeRunner {
 public:
  base::Status RunAndPassArgsOnRuntime(const std::string& c, const std::string& u,
                                       const std::vector<std::string>& lines) override {
    (void)RunAndCaptureOutputOnError(c, u);  // records the command and the file
    input = lines;
    std::string echoed = base::join(lines, "\n");
    // Puts the passwords into the error as a script that prints its input would, so the redaction
    // has something to remove.
    return base::fail(agentcore::util::RunError(base::Error("exit status 3"), base::Bytes(echoed.begin(), echoed.end()),
                                                base::Bytes{'e', 'r', 'r'}));
  }
  std::vector<std::string> input;
};

TEST(CommandScriptRunner, PasswordsOnStandardInputAndRedactedInTheLog) {
  vmcontrol::testing::LogCapture logs;
  auto runner = std::make_shared<EchoingRunner>();
  auto scripts = CommandScriptRunner(runner);
  Script s{"powershell",         "vmc-script-*.ps1", "powershell.exe -NoProfile",
           "Write-Output 1\r\n", {"s3cret", "pw=="}, true};
  auto st = scripts->RunScript(s);
  ASSERT_FALSE(st);
  // Each input line is replaced on its own, so the line break between them stays.
  EXPECT_EQ(st.error().text(),
            "failed to run powershell script: command failed with message: exit status 3: STDOUT: "
            "[redacted]\n[redacted] STDERR: err");
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].command, ::testing::StartsWith("powershell.exe -NoProfile '"));
  EXPECT_THAT(calls[0].command, ::testing::EndsWith(".ps1'"));
  // The file held exactly this text while the command ran.
  EXPECT_EQ(calls[0].script, "Write-Output 1\r\n");
  EXPECT_THAT(runner->input, ::testing::ElementsAre("s3cret", "pw=="));
  std::string cmd = calls[0].command;
  // Cuts the path out from between the quotes: the file is removed even though the run failed.
  EXPECT_FALSE(std::filesystem::exists(cmd.substr(cmd.find('\'') + 1, cmd.rfind('\'') - cmd.find('\'') - 1)));
  bool logged = false;
  for (const auto& l : logs.lines()) {
    EXPECT_THAT(l, Not(HasSubstr("s3cret")));
    if (vmcontrol::testing::LogCapture::Has(l, "powershell script failed")) {
      logged = true;
      // The log writes the line break as a backslash and an n, unlike the error text above.
      EXPECT_TRUE(vmcontrol::testing::LogCapture::Has(l, "[redacted]\\n[redacted]"));
    }
  }
  // Without this, the loop would also pass if nothing had been logged.
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vmcontrol::drives::mounter
