/*
 * Checks drive records from their making to their use: the letter worked out from the disk number,
 * the JSON form, the file operator kept after its first use, and the usage, speed and disk probe
 * calls. Paths on D: are mapped to a temporary directory and probe scripts go to a fake runner, so
 * no Windows disk is needed. The operator tests draw on a counting factory whose counters are
 * shared with the registry it makes, so it must outlive that registry.
 */
#include "vmcontrol/drives/drive.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "vmcontrol/log_capture.h"
#include "stub_operator.h"
#include "temp_dir.h"

namespace vmcontrol::drives {
namespace {

using testing::FakeRunner;
using testing::LogCapture;
using testing::TempDir;

// The letter is character disk + 3 of the alphabet: 0 gives the third, C, and 23 the 26th, Z. That
// leaves -2 to 23 as the valid range, and the errors name the position outside it, 24 + 3 = 27 and
// -3 + 3 = 0.
TEST(MountPath, LettersByDiskNumber) {
  struct Case {
    int64_t disk;
    const char* out;
  } cases[] = {{0, "C:/"}, {1, "D:/"}, {2, "E:/"}, {23, "Z:/"}, {-1, "B:/"}, {-2, "A:/"}};
  for (const auto& c : cases) EXPECT_EQ(*getMountPath(c.disk), c.out) << c.disk;
  EXPECT_EQ(getMountPath(24).error().text(), "could not get 27-th character in alphabet");
  EXPECT_EQ(getMountPath(-3).error().text(), "could not get 0-th character in alphabet");
}

// An empty drive type becomes "native", a given one is kept, and a disk number without a letter
// makes the whole call fail with the error of getMountPath.
TEST(CreateDrive, FillsTheRecord) {
  auto d = CreateDrive("id1", "/dev/sdb", "Data", "NTFS", 1, true, true, "", base::json::Value("meta"),
                       {{"opt", "v"}}, true);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->DriveType, "native");
  EXPECT_EQ((*d)->MountPath, "D:/");
  EXPECT_TRUE((*d)->IsHomeDrive());
  EXPECT_TRUE((*d)->IsRaw());
  EXPECT_EQ((*d)->DeviceName, "/dev/sdb");
  EXPECT_EQ((*d)->MountOptions.at("opt"), "v");

  auto c = CreateDrive("id0", "", "", "", 0, false, false, "sftpreadonly", {}, {}, false);
  EXPECT_EQ((*c)->MountPath, "C:/");
  EXPECT_EQ((*c)->DriveType, "sftpreadonly");
  EXPECT_FALSE((*c)->IsHomeDrive());

  auto bad = CreateDrive("x", "", "", "", 24, false, false, "", {}, {}, false);
  EXPECT_EQ(bad.error().text(), "could not get 27-th character in alphabet");
}

TEST(Drive, FullPathStaysBelowTheMount) {
  Drive d;
  d.MountPath = "D:/";
  EXPECT_EQ(d.GetFullPath("a/b"), "D:\\a\\b");
  // Each ".." stops at the root of the mount, so two of them before x still give a path on D:.
  EXPECT_EQ(d.GetFullPath("../../x"), "D:\\x");
  EXPECT_EQ(d.GetFullPath(""), "D:\\");
}

TEST(Drive, EncodingLeavesOutEmptyFields) {
  Drive d;
  d.ID = "d1";
  // Disk number 0 counts as empty and is left out, although it is a valid disk (C:), so a missing
  // diskNum stands for 0. The mount options and the raw flag are written even when empty or false.
  EXPECT_EQ(base::json::encode_text(d), R"({"id":"d1","mountOptions":{},"raw":false})");
  d.DiskNum = -1;
  d.ReadOnly = true;
  d.DriveType = "box";
  EXPECT_EQ(base::json::encode_text(d),
            R"({"id":"d1","diskNum":-1,"readonly":true,"type":"box","mountOptions":{},"raw":false})");
}

// Counts the operators it makes; fails the first `failures` calls.
struct CountingFactory {
  std::atomic<int> made{0};
  std::atomic<int> failures{0};
  // The registry's function holds a pointer to this object, so the factory may not be moved or
  // destroyed while the registry is in use.
  agentcore::files::fileops::FileOperatorRegistry registry() {
    return agentcore::files::fileops::FileOperatorRegistry(
        {{"native", [this](const base::json::Value&) -> agentcore::files::fileops::FileOperatorPtr {
            if (failures > 0) {
              --failures;
              return nullptr;
            }
            ++made;
            // Slow, so the other caller comes while it works.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::make_shared<testing::StubOperator>();
          }}});
  }
};

TEST(Drive, FileOperatorIsMadeOnceAndShared) {
  CountingFactory f;
  auto reg = f.registry();
  Drive d;
  d.DriveType = "native";
  agentcore::files::fileops::FileOperatorPtr a, b;
  std::thread t1([&] { a = *d.GetFileOperator(reg); });
  std::thread t2([&] { b = *d.GetFileOperator(reg); });
  // Both threads must end before a and b are read, since each writes one of them without a lock.
  t1.join();
  t2.join();
  // If the drive didn't make the second caller wait, that caller would find no operator during the
  // sleep and make another, giving 2.
  EXPECT_EQ(f.made, 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(*d.GetFileOperator(reg), a);

  Drive copy = d;  // a copy makes its own operator
  // a is still held, so the new operator can't have been given the same address by chance.
  EXPECT_NE(*copy.GetFileOperator(reg), a);
  EXPECT_EQ(f.made, 2);
}

TEST(Drive, FailedOperatorIsLoggedAndRetried) {
  CountingFactory f;
  // The first call gets a null operator, which the registry turns into an error.
  f.failures = 1;
  auto reg = f.registry();
  Drive d;
  d.ID = "d7";
  d.DriveType = "native";
  LogCapture log(agentcore::logger::LogLevel::Error);
  auto first = d.GetFileOperator(reg);
  ASSERT_FALSE(first);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The registry's error itself, the drive named only in the log.
  EXPECT_EQ(first.error().text(), "fileoperator for drive type native could not be made from the drive's metadata");
  EXPECT_EQ(first.error().cause(), nullptr);
  EXPECT_TRUE(LogCapture::Has(lines[0], "Error creating file operator for drive d7: " + first.error().text()))
      << lines[0];
  // The failure isn't remembered: the second call asks the registry again and gets an operator.
  EXPECT_TRUE(d.GetFileOperator(reg));
  EXPECT_EQ(f.made, 1);
}

TEST(Drive, UsageOfAVolumeAndOfNoVolume) {
  TempDir dir;
  platform::paths::HostPathMapper mapper({{'D', dir.path()}});
  Drive d;
  d.MountPath = "D:/";
  auto s = d.DriveUsage(mapper);
  ASSERT_TRUE(s);
  // The figures are those of the host volume under the temporary directory, so only their
  // relations can be checked.
  EXPECT_GT(s->TotalStorage, 0u);
  EXPECT_EQ(s->UsedStorage, s->TotalStorage - s->FreeStorage);

  // A mount path that isn't a volume gives zeros and no error, so a caller can't tell it from a
  // volume of size 0 by the result alone.
  d.MountPath = "account@example";  // a remote drive's name
  auto none = d.DriveUsage(mapper);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->FreeStorage, 0u);
  EXPECT_EQ(none->TotalStorage, 0u);
  EXPECT_EQ(none->UsedStorage, 0u);
}

TEST(Drive, BenchmarkLeavesNoFile) {
  TempDir dir;
  platform::paths::HostPathMapper mapper({{'D', dir.path()}});
  Drive d;
  d.MountPath = "D:/";
  auto r = d.BenchmarkDrive(mapper, 8u << 20);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GT(r->ReadSpeedMBps, 0);
  EXPECT_GT(r->WriteSpeedMBps, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/disk_benchmark.tmp"));

  // The directory doesn't exist, so the benchmark fails on opening its file, and the error shows
  // the mapped host path instead of the D: one.
  d.MountPath = "D:/missing";
  auto bad = d.BenchmarkDrive(mapper, 8u << 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "open " + dir.path() + "/missing/disk_benchmark.tmp: No such file or directory");
}

TEST(Drive, IsAttachedRunsTheDiskProbe) {
  EXPECT_EQ(IsAttachedScript(3), "Get-Disk -Number 3");
  Drive d;
  d.DiskNum = -1;
  // A failed run is reported as not attached, with no error for the caller to see. The disk number
  // goes into the script as it is, even when negative.
  FakeRunner fails(base::fail("exit status 1"));
  EXPECT_FALSE(d.IsAttached(fails));
  ASSERT_EQ(fails.calls().size(), 1u);
  EXPECT_EQ(fails.calls()[0].script, "Get-Disk -Number -1");
  EXPECT_EQ(fails.calls()[0].user, "");
  FakeRunner ok;
  d.DiskNum = 1;
  EXPECT_TRUE(d.IsAttached(ok));
}

}  // namespace
}  // namespace vmcontrol::drives
