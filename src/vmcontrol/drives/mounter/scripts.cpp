// The script texts of the NTFS/BitLocker mounter. PowerShell scripts read
// their passwords from standard input, never from the file.
#include <fmt/format.h>

#include "agentcore/logger/logger.h"
#include "base/encoding.h"
#include "vmcontrol/drives/mounter/mounter.h"
#include "vmcontrol/util/paths.h"

namespace vmcontrol::drives::mounter {
namespace {

std::string crlf(std::string_view text) { return util::UnixToWindowsLineEndings(text); }

// The disk block every volume script starts with.
std::string diskPrelude(int diskNum) {
  return fmt::format(R"($ErrorActionPreference = 'Stop'
$ConfirmPreference = 'None'
$diskNumber = {0}
Update-Disk -Number $diskNumber
$disk = Get-Disk -Number $diskNumber
Write-Output "===== Disk Information ====="
$disk | Format-List Number, FriendlyName, OperationalStatus, PartitionStyle, Size, AllocatedSize, IsReadOnly, IsOffline
Write-Output "===== Disk Information ====="
)",
                     diskNum);
}

constexpr const char* kLargestPartition = R"($partition = Get-Partition -DiskNumber $diskNumber | Sort-Object -Property Size -Descending | Select-Object -First 1
if ($null -eq $partition -or $partition.Size -le 0) {
    throw "No partitions found for disk $diskNumber"
}
)";

std::string giveLetter(const std::string& letter) {
  return fmt::format(R"(if ($partition.DriveLetter -ne '{0}') {{
    Set-Partition -DiskNumber $diskNumber -PartitionNumber $partition.PartitionNumber -NewDriveLetter '{0}'
}}
)",
                     letter);
}

// Re-reads the disk after a failed step and fails only when test still holds.
std::string retryCheck(const std::string& step, const std::string& stillFailing) {
  return fmt::format(R"(try {{
    {0}
}} catch {{
    $disk = Get-Disk -Number $diskNumber
    if ({1}) {{ throw }}
}}
)",
                     step, stillFailing);
}

constexpr const char* kGrowPartition = R"($size = Get-PartitionSupportedSize -DiskNumber $partition.DiskNumber -PartitionNumber $partition.PartitionNumber
if ($partition.Size -lt $size.SizeMax) {
    Resize-Partition -DiskNumber $partition.DiskNumber -PartitionNumber $partition.PartitionNumber -Size $size.SizeMax
}
exit 0
)";

std::string bitlockerVolume(const std::string& letter) {
  return fmt::format(R"($mountPoint = '{0}:'
$volume = Get-BitLockerVolume -MountPoint $mountPoint -ErrorAction SilentlyContinue
if ($null -eq $volume) {{
    Write-Output "Failed to retrieve BitLocker volume information"
    exit 1
}}
)",
                     letter);
}

std::string unlockSteps(bool recovery) {
  if (!recovery)
    return R"(Unlock-BitLocker -MountPoint $mountPoint -Password (ConvertTo-SecureString -String $password -AsPlainText -Force) -ErrorAction SilentlyContinue | Out-Null
$volume = Get-BitLockerVolume -MountPoint $mountPoint
if ($volume.LockStatus -ne 'Unlocked') {
    Write-Output "Unlock failed"
    exit 3
}
)";
  return R"(Unlock-BitLocker -MountPoint $mountPoint -RecoveryPassword $recoveryPassword -ErrorAction SilentlyContinue | Out-Null
$volume = Get-BitLockerVolume -MountPoint $mountPoint
if ($volume.LockStatus -ne 'Unlocked') {
    Unlock-BitLocker -MountPoint $mountPoint -Password (ConvertTo-SecureString -String $password -AsPlainText -Force) -ErrorAction SilentlyContinue | Out-Null
    $volume = Get-BitLockerVolume -MountPoint $mountPoint
    if ($volume.LockStatus -ne 'Unlocked') { Write-Output "Unlock failed"; exit 3 }
    try { Add-BitLockerKeyProtector -MountPoint $mountPoint -RecoveryPasswordProtector -RecoveryPassword $recoveryPassword | Out-Null } catch { exit 3 }
    Lock-BitLocker -MountPoint $mountPoint -ForceDismount | Out-Null
    Unlock-BitLocker -MountPoint $mountPoint -RecoveryPassword $recoveryPassword -ErrorAction SilentlyContinue | Out-Null
    $volume = Get-BitLockerVolume -MountPoint $mountPoint
    if ($volume.LockStatus -ne 'Unlocked') { Write-Output "Unlock failed"; exit 3 }
}
)";
}

// The unlock script; both passwords arrive on standard input, recovery first.
std::string unlockScript(int diskNum, const std::string& letter, const std::string& readOnlyWord, bool recovery) {
  std::string s = diskPrelude(diskNum);
  s += "$recoveryPassword = [Console]::In.ReadLine()\n$password = [Console]::In.ReadLine()\n";
  s += "if ($disk.IsOffline) { Set-Disk -Number $diskNumber -IsOffline $false }\n";
  if (recovery)
    s += fmt::format("if ($disk.IsReadOnly -and -not {0}) {{ Set-Disk -Number $diskNumber -IsReadOnly $false }}\n",
                     readOnlyWord);
  else
    s += fmt::format("Set-Disk -Number $diskNumber -IsReadOnly {0}\n", readOnlyWord);
  s += kLargestPartition;
  s += giveLetter(letter);
  s += bitlockerVolume(letter);
  s += R"(if ($volume.ProtectionStatus -eq 'Off') {
    Write-Output "BitLocker not enabled for disk mounted at $mountPoint"
    exit 2
}
if ($volume.LockStatus -eq 'Unlocked') {
    exit 0
}
)";
  s += unlockSteps(recovery);
  s += kGrowPartition;
  return crlf(s);
}

std::string enableScript(int diskNum, const std::string& letter, bool recovery) {
  std::string s = fmt::format("$ErrorActionPreference = 'Stop'\n$diskNumber = {}\n", diskNum);
  s += recovery ? "$recoveryPassword = [Console]::In.ReadLine()\n" : "$password = [Console]::In.ReadLine()\n";
  s += bitlockerVolume(letter);
  if (recovery)
    s += "try { Add-BitLockerKeyProtector -MountPoint $mountPoint -RecoveryPasswordProtector -RecoveryPassword "
         "$recoveryPassword | Out-Null } catch { exit 3 }\n";
  else
    s += "try { Add-BitLockerKeyProtector -MountPoint $mountPoint -PasswordProtector -Password "
         "(ConvertTo-SecureString -String $password -AsPlainText -Force) | Out-Null } catch { exit 3 }\n";
  s += R"(manage-bde.exe -on $mountPoint -UsedSpaceOnly
icacls "$mountPoint\" /grant:r "Everyone:(OI)(CI)F" /t
if ($LASTEXITCODE -ne 0) {
    throw "icacls failed with exit code $LASTEXITCODE"
}
)";
  return crlf(s);
}

}  // namespace

std::string diskOnlineScript(int diskNum) {
  return fmt::format("select disk {}\r\nattributes disk clear readonly\r\nonline disk noerr", diskNum);
}

std::string letterRemovalScript(const std::string& letter) {
  return fmt::format("select volume={}\r\nremove letter={}", letter, letter);
}

std::string initializeVolumeScript(int diskNum, const std::string& letter, const std::string& label,
                                   const std::string& readOnlyWord) {
  std::string quoted;
  for (size_t i = 0; i < label.size(); ++i) {
    // The apostrophe and the typographic single quotes (U+2018, U+2019,
    // U+201A, U+201B) all end a PowerShell literal: write each twice.
    if (label[i] == '\'') {
      quoted += "''";
      continue;
    }
    if (i + 2 < label.size() && static_cast<unsigned char>(label[i]) == 0xE2 &&
        static_cast<unsigned char>(label[i + 1]) == 0x80) {
      unsigned char c = static_cast<unsigned char>(label[i + 2]);
      if (c >= 0x98 && c <= 0x9B) {
        quoted += label.substr(i, 3) + label.substr(i, 3);
        i += 2;
        continue;
      }
    }
    quoted += label[i];
  }
  std::string s = diskPrelude(diskNum);
  s += "if ($disk.IsOffline) { Set-Disk -Number $diskNumber -IsOffline $false }\n";
  s += fmt::format("Set-Disk -Number $diskNumber -IsReadOnly {}\n", readOnlyWord);
  s += "if ($disk.PartitionStyle -eq 'RAW') {\n";
  s += retryCheck("Initialize-Disk -Number $diskNumber -PartitionStyle GPT", "$disk.PartitionStyle -eq 'RAW'");
  s += "}\n$disk = Get-Disk -Number $diskNumber\n";
  s += "if ($disk.AllocatedSize -lt ($disk.Size / 2)) {\n";
  s += retryCheck("New-Partition -DiskNumber $diskNumber -UseMaximumSize | Out-Null",
                  "$disk.AllocatedSize -lt ($disk.Size / 2)");
  s += "}\n";
  s += kLargestPartition;
  s += "$volume = Get-Volume -Partition $partition\n";
  s += "if ($volume.FileSystem -ne 'NTFS') {\n";
  s += retryCheck(fmt::format("Format-Volume -Partition $partition -FileSystem NTFS -NewFileSystemLabel '{}' -Force "
                              "-Confirm:$false | Out-Null",
                              quoted),
                  "(Get-Volume -Partition $partition).FileSystem -ne 'NTFS'");
  s += "}\n";
  s += giveLetter(letter);
  return crlf(s);
}

std::string enableBitLockerPasswordScript(int diskNum, const std::string& letter) {
  return enableScript(diskNum, letter, false);
}
std::string enableBitLockerRecoveryScript(int diskNum, const std::string& letter) {
  return enableScript(diskNum, letter, true);
}
std::string mountUnlockScript(int diskNum, const std::string& letter, const std::string& readOnlyWord) {
  return unlockScript(diskNum, letter, readOnlyWord, false);
}
std::string mountUnlockRecoveryScript(int diskNum, const std::string& letter, const std::string& readOnlyWord) {
  return unlockScript(diskNum, letter, readOnlyWord, true);
}

std::string lockCommand(const std::string& mountPoint) {
  return fmt::format("Lock-BitLocker -MountPoint '{}' -ForceDismount", mountPoint);
}

std::string resizeVolumeScript(int diskNum) {
  // Written for a disk of two partitions (a reserved one and the data
  // volume); it grows the largest and does not stop at the first error.
  return crlf(fmt::format(R"($diskNumber = {}
$disk = Get-Disk -Number $diskNumber
$partition = Get-Partition -DiskNumber $diskNumber | Sort-Object -Property Size -Descending | Select-Object -First 1
$size = Get-PartitionSupportedSize -DiskNumber $diskNumber -PartitionNumber $partition.PartitionNumber
Resize-Partition -DiskNumber $diskNumber -PartitionNumber $partition.PartitionNumber -Size $size.SizeMax
)",
                          diskNum));
}

std::string to48DigitRecoveryKey(const base::Bytes& secret) {
  if (secret.size() < 16) {
    agentcore::logger::GetLogger().Error("Secret length is not at least 16 bytes");
    return "";
  }
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    unsigned v = (static_cast<unsigned>(secret[2 * i]) << 8) | static_cast<unsigned>(secret[2 * i + 1]);
    out += fmt::format("{:06d}", v * 11);
  }
  return out;
}

}  // namespace vmcontrol::drives::mounter
