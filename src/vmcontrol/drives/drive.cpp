/*
 * Builds drive records and carries out the work done on one drive: deriving its mount path,
 * caching its file operator, measuring space and speed, and probing for the disk. The disk number
 * is the root of much of this, as it fixes the drive letter and the disk that the probe script
 * asks for. Space and speed calls pass the mount path through a HostPathMapper first, because the
 * system calls need a host path. Operator creation and benchmarks are each serialised by their own
 * mutex.
 */
#include "vmcontrol/drives/drive.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "agentcore/logger/logger.h"
#include "agentcore/util/crypto/crypto.h"
#include "agentcore/util/errors.h"
#include "platform/system/fd.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::drives {
namespace {

constexpr size_t kBenchmarkBlock = 4194304;
constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The error number is a parameter so that callers can save errno before cleanup calls overwrite
// it.
base::Error sys_error(const char* op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using platform::system::Fd;  // closes the descriptor on every path out of the benchmark

}  // namespace

ZR_DEFINE_CODED_ERROR(ErrDriveDNE, "drive-dne", "specified drive does not exist")

base::Result<std::string> getMountPath(int64_t diskNum) {
  // Disk 0 lands on index 2, the letter C. Disk 24 gives index 26, one past Z, and fails with a
  // message that counts from one: "27-th character".
  int64_t pos = diskNum + 2;
  if (pos < 0 || pos >= 26) return base::fail(fmt::format("could not get {}-th character in alphabet", diskNum + 3));
  return std::string(1, kAlphabet[pos]) + ":/";
}

// DriveSize is not among the arguments and stays empty. A disk number without a letter, such as
// 24, makes the whole creation fail.
base::Result<std::shared_ptr<Drive>> CreateDrive(const std::string& id, const std::string& deviceName,
                                                 const std::string& name, const std::string& format, int64_t diskNum,
                                                 bool readOnly, bool initialized, const std::string& driveType,
                                                 base::json::Value metadata,
                                                 std::map<std::string, std::string> mountOptions, bool raw) {
  auto d = std::make_shared<Drive>();
  d->ID = id;
  d->DiskNum = diskNum;
  d->DeviceName = deviceName;
  d->Name = name;
  d->Format = format;
  d->ReadOnly = readOnly;
  d->Initialized = initialized;
  d->Metadata = std::move(metadata);
  d->MountOptions = std::move(mountOptions);
  d->Raw = raw;
  d->DriveType = driveType.empty() ? "native" : driveType;
  TRY_ASSIGN(d->MountPath, getMountPath(diskNum));
  return d;
}

std::string Drive::GetFullPath(const std::string& relativePath) const {
  return util::JoinRelativePath(MountPath, relativePath);
}

base::Result<agentcore::files::fileops::FileOperatorPtr> Drive::GetFileOperator(
    agentcore::files::fileops::FileOperatorRegistry& registry) {
  // The lock covers the creation as well, so a slow registry also holds up SetFileOperator.
  // DriveType and Metadata are read just at that moment; changing them later does not affect an
  // operator already cached.
  std::lock_guard lock(fileOperator.mu);
  if (fileOperator.op) return fileOperator.op;
  auto op = registry.CreateFileOperator(DriveType, Metadata);
  if (!op) {
    agentcore::logger::GetLogger().Error("Error creating file operator for drive {}: {}", ID, op.error().text());
    return base::fail(std::move(op.error()));
  }
  fileOperator.op = *op;
  return fileOperator.op;
}

void Drive::SetFileOperator(agentcore::files::fileops::FileOperatorPtr op) {
  std::lock_guard lock(fileOperator.mu);
  fileOperator.op = std::move(op);
}

base::Result<DriveStats> Drive::DriveUsage(const platform::paths::HostPathMapper& mapper) const {
  DriveStats stats;
  auto host = mapper.ToHost(MountPath);
  // Zero-initialised before the call that fills it in.
  struct statvfs vfs {};
  // A path that is on no volume reports zeros, as the volume query does.
  if (!host || ::statvfs(host->c_str(), &vfs) != 0) return stats;
  // The block counts are in units of f_frsize, and f_bavail leaves out blocks reserved for
  // privileged users, so those count as used. With 100 blocks of 4096 bytes and 10 available,
  // total is 409600, free 40960 and used 368640. The casts widen before multiplying, which keeps
  // large volumes from overflowing where the fields are 32 bits wide.
  stats.FreeStorage = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  stats.TotalStorage = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  stats.UsedStorage = stats.TotalStorage - stats.FreeStorage;
  return stats;
}

base::Result<DriveBenchmarkResult> Drive::BenchmarkDrive(const platform::paths::HostPathMapper& mapper,
                                                         uint64_t totalBytes) {
  // The mutex sits behind a shared pointer, so copies of a Drive wait for each other too.
  std::lock_guard lock(*benchmarkMu);
  // Random bytes do not compress, so a compressing volume cannot shorten the write.
  TRY_ASSIGN(base::Bytes buffer, agentcore::util::crypto::RandomBytes(kBenchmarkBlock));
  TRY_ASSIGN(std::string path, mapper.ToHost(GetFullPath("disk_benchmark.tmp")));

  // O_TRUNC discards what an earlier run left, and O_NOFOLLOW makes the open fail if the name is a
  // symbolic link.
  Fd out{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (out.fd < 0) return base::fail(sys_error("open", path, errno));
  auto start = std::chrono::steady_clock::now();
  uint64_t written = 0;
  // Writes are not trimmed to the remainder, so the file may exceed totalBytes: asking for 5 MiB
  // writes two full blocks, 8 MiB. A short write is counted by what it actually wrote.
  while (written < totalBytes) {
    ssize_t n = ::write(out.fd, buffer.data(), buffer.size());
    if (n < 0) {
      int err = errno;
      (void)::unlink(path.c_str());  // best effort: the benchmark already failed
      return base::fail(sys_error("write", path, err));
    }
    written += static_cast<uint64_t>(n);
  }
  // The flush happens before the clock is read, so the time includes getting data to the device
  // and not just into memory. release() gives up the descriptor so that Fd does not close it a
  // second time; if fsync fails, close is skipped here and Fd does it.
  if (::fsync(out.fd) != 0 || ::close(out.release()) != 0) {
    int err = errno;
    (void)::unlink(path.c_str());  // best effort: the benchmark already failed
    return base::fail(sys_error("sync", path, err));
  }
  double writeSeconds = seconds_since(start);

  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return base::fail(sys_error("open", path, errno));
  base::Bytes readBuffer(kBenchmarkBlock);
  start = std::chrono::steady_clock::now();
  uint64_t read = 0;
  for (;;) {
    ssize_t n = ::read(in.fd, readBuffer.data(), readBuffer.size());
    // Zero marks the end of the file, so the read covers whatever was written, including any
    // excess over totalBytes.
    if (n == 0) break;
    if (n < 0) {
      int err = errno;
      (void)::unlink(path.c_str());  // best effort: the benchmark already failed
      return base::fail(sys_error("read", path, err));
    }
    read += static_cast<uint64_t>(n);
  }
  double readSeconds = seconds_since(start);
  ::close(in.release());
  (void)::unlink(path.c_str());  // a leftover file is harmless; the next run truncates it

  constexpr double kMiB = 1048576.0;
  // Bytes become MiB and are divided by seconds: 536870912 bytes in 2 seconds is 256. The read
  // speed comes first, matching the field order of the result.
  return DriveBenchmarkResult{static_cast<double>(read) / kMiB / readSeconds,
                              static_cast<double>(written) / kMiB / writeSeconds};
}

std::string IsAttachedScript(int64_t diskNum) {
  return util::UnixToWindowsLineEndings(fmt::format("Get-Disk -Number {}", diskNum));
}

// A missing disk and a script that could not be run both come out as false; the error itself is
// dropped.
bool Drive::IsAttached(util::commandrunner::IRunCommand& runner) const {
  return util::commandrunner::runScriptCommon(IsAttachedScript(DiskNum), "powershell", "vmc-script-*.ps1", true,
                                              runner, util::commandrunner::kPowershellInterpreter)
      .has_value();
}

bool Drive::IsAttached() const {
  auto runner = util::commandrunner::NewCommandRunner();
  return IsAttached(*runner);
}

}  // namespace vmcontrol::drives
