/*
 * Presents host folders as Windows-style drives and records them, with the owner's home folder,
 * for the agent. HostVolumes answers for each letter from statvfs, the mount table and the
 * by-label links, and RefreshDriveInformation turns those answers into native drives.
 * SetupHomePlace looks for the drive whose mount path begins the home path, so the drives must be
 * stored before it runs. A home path taken from HOME is built with a letter table of its own,
 * which has to agree with the one given to HostVolumes for that match to succeed.
 */
#include "localdrives/localdrives.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agentcore/util/crypto/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"
#include "vmcontrol/storage/store.h"

namespace localdrives {
namespace {

using vmcontrol::accessdirectories::AccessDirectory;
using vmcontrol::drives::Drive;

// The mount table's octal escapes (\040 for a blank) and the by-label
// folder's hex escapes (\x20) read back as the bytes they stand for.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure that both hex digits exist. An escape that does not decode falls
    // through, and its backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      auto v = base::hex_decode(s.substr(i + 2, 2));
      if (v && v->size() == 1) {
        out += static_cast<char>((*v)[0]);
        i += 3;
        continue;
      }
    }
    // When only octal digits follow, the search gives npos, which also passes the test. "\134"
    // becomes 92, a backslash, while "\04x" stops the search at i + 3 and is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

struct MountEntry {
  std::string device, mountPoint, type, options;
};

class hostVolumes : public Volumes {
 public:
  hostVolumes(LetterTable letters, std::string mountsFile, std::string byLabelDir)
      : letters_(std::move(letters)), mountsFile_(std::move(mountsFile)), byLabelDir_(std::move(byLabelDir)) {}

  base::Result<std::vector<std::string>> GetLogicalDriveStrings() override {
    std::vector<std::string> roots;
    // std::map iterates in key order, which gives the letter order the interface asks for.
    for (const auto& [letter, folder] : letters_) roots.push_back(fmt::format("{}:\\", letter));
    return roots;
  }

  base::Result<VolumeInformation> GetVolumeInformation(const std::string& rootPath) override {
    if (rootPath.size() < 2 || rootPath[1] != ':') return base::fail(fmt::format("not a drive root: {}", rootPath));
    // The letter is upper-cased, so the table's keys must be capitals to be found. The cast keeps
    // toupper defined for negative char values.
    auto it = letters_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(rootPath[0]))));
    if (it == letters_.end()) return base::fail("The system cannot find the path specified.");
    struct statvfs vfs {};
    if (::statvfs(it->second.c_str(), &vfs) != 0) return base::fail(std::strerror(errno));
    VolumeInformation info;
    info.VolumeSerialNumber = static_cast<uint32_t>(vfs.f_fsid);
    info.MaximumComponentLength = static_cast<uint32_t>(vfs.f_namemax);
    // Without a mount entry the format and label stay empty, and read-only rests on the statvfs
    // flag alone.
    auto entry = mountOf(it->second);
    bool readOnly = (vfs.f_flag & ST_RDONLY) != 0;
    if (entry) {
      info.FileSystemName = entry->type;
      // Whole options are compared, so "ro" counts but "errors=remount-ro" does not.
      for (const auto& opt : base_split(entry->options))
        if (opt == "ro") readOnly = true;
      info.VolumeName = labelOf(entry->device);
    }
    if (readOnly) info.FileSystemFlags |= FILE_READ_ONLY_VOLUME;
    return info;
  }

 private:
  static std::vector<std::string> base_split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string part; std::getline(ss, part, ',');) out.push_back(part);
    return out;
  }

  // The mount holding folder: the longest mount point above it.
  std::optional<MountEntry> mountOf(const std::string& folder) {
    std::error_code ec;
    // Links are resolved first, because the mount table lists real paths; if that fails, the
    // folder is used as given.
    std::string path = std::filesystem::weakly_canonical(folder, ec).string();
    if (ec) path = folder;
    std::ifstream in(mountsFile_);
    std::optional<MountEntry> best;
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      MountEntry e;
      // A line with fewer than four fields is skipped.
      if (!(ls >> e.device >> e.mountPoint >> e.type >> e.options)) continue;
      // Unescaping has to follow the split, since a blank inside a name would otherwise break it
      // into two fields.
      e.device = unescape(e.device);
      e.mountPoint = unescape(e.mountPoint);
      const std::string& mp = e.mountPoint;
      // The check for '/' keeps /mnt/a from claiming /mnt/ab. The index is in range, because a
      // path that starts with mp and differs from it is longer.
      bool under = mp == "/" || path == mp || (path.starts_with(mp) && path[mp.size()] == '/');
      // Later lines mount over earlier ones at the same point.
      if (under && (!best || mp.size() >= best->mountPoint.size())) best = e;
    }
    return best;
  }

  // Searches the by-label folder for the link that resolves to the same device. With no such link,
  // or a folder that cannot be opened, the label is empty and RefreshDriveInformation puts "Local
  // Disk" in its place.
  std::string labelOf(const std::string& device) {
    std::error_code ec;
    auto dev = std::filesystem::weakly_canonical(device, ec);
    if (ec) return "";
    for (const auto& link : std::filesystem::directory_iterator(byLabelDir_, ec)) {
      // Each link has its own error code, so one that does not resolve is passed over without
      // ending the search.
      std::error_code lec;
      auto target = std::filesystem::weakly_canonical(link.path(), lec);
      if (!lec && target == dev) return unescape(link.path().filename().string());
    }
    return "";
  }

  LetterTable letters_;
  std::string mountsFile_, byLabelDir_;
};

class storeHome : public HomeStore {
 public:
  explicit storeHome(std::shared_ptr<vmcontrol::storage::Store> s) : s_(std::move(s)) {}
  base::Result<std::vector<Drive>> GetDrives() override { return s_->GetDrives(); }
  base::Result<AccessDirectory> GetAccessDirectoryByID(const std::string& id) override {
    return s_->GetAccessDirectoryByID(id);
  }
  base::Status CreateAccessDirectory(AccessDirectory dir) override {
    TRY(s_->CreateAccessDirectory(std::move(dir)));
    return {};
  }
  base::Status CreateOrUpdateAccessDirectory(AccessDirectory dir) override {
    return s_->CreateOrUpdateAccessDirectory(std::move(dir));
  }

 private:
  std::shared_ptr<vmcontrol::storage::Store> s_;
};

base::Status wrapped(std::string_view ctx, base::Error e) { return base::fail(base::Error::wrap(ctx, std::move(e))); }

// Stops at the first failure, with the drives before it already deleted.
base::Status deleteLocalDrives(vmcontrol::drives::drivemanager::DriveManager& dm) {
  auto drives = dm.GetDrives();
  if (!drives) return wrapped("failed to list drives", std::move(drives.error()));
  for (const auto& d : *drives) {
    // An empty type counts as native; drives of other types are kept.
    if (d.DriveType != "native" && !d.DriveType.empty()) continue;
    if (auto st = dm.DeleteDrive(d.ID); !st) return wrapped(fmt::format("failed to delete drive {}", d.ID), st.error());
  }
  return {};
}

}  // namespace

LetterTable DefaultLetters() { return {{'C', "/"}}; }

std::shared_ptr<Volumes> HostVolumes(LetterTable letters, std::string mountsFile, std::string byLabelDir) {
  return std::make_shared<hostVolumes>(std::move(letters), std::move(mountsFile), std::move(byLabelDir));
}

std::shared_ptr<HomeStore> StoreHome(std::shared_ptr<vmcontrol::storage::Store> store) {
  return std::make_shared<storeHome>(std::move(store));
}

HomeFolderFn HomeFolderFromEnvironment(LetterTable letters) {
  // The environment is read at each call of the returned function, not when it is made.
  return [letters = std::move(letters)]() -> base::Result<std::string> {
    const char* profile = std::getenv("USERPROFILE");
    std::string home = profile && *profile ? profile : "";
    if (home.empty()) {
      const char* h = std::getenv("HOME");
      home = h ? h : "";
    }
    // An empty home is a success here; SetupHomePlace turns it into an error.
    if (home.empty()) return std::string();
    // Already a Windows path, so only its slashes are changed and the letter table is not
    // consulted.
    if (home.size() >= 2 && home[1] == ':') {
      for (auto& c : home)
        if (c == '/') c = '\\';
      return home;
    }
    // A host folder: the letter whose folder holds it, the deepest first.
    std::string bestRest;
    char bestLetter = 0;
    size_t bestLen = 0;
    for (const auto& [letter, folder] : letters) {
      // Trailing slashes are dropped so that home[f.size()] is the separator: "/home/" is compared
      // as "/home", and "/" stays whole.
      std::string f = folder;
      while (f.size() > 1 && f.back() == '/') f.pop_back();
      bool under = f == "/" || home == f || (home.starts_with(f) && home[f.size()] == '/');
      // Only a longer folder replaces the best one, so of two letters for the same folder the
      // first stays.
      if (!under || (bestLetter && f.size() <= bestLen)) continue;
      bestLetter = letter;
      bestLen = f.size();
      bestRest = f == "/" ? home : home.substr(f.size());
    }
    if (!bestLetter) return home;  // on no drive; the set-up reports it
    std::string rest;
    for (char c : bestRest) rest += c == '/' ? '\\' : c;
    while (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
    return fmt::format("{}:\\{}", bestLetter, rest);
  };
}

// The text is hashed exactly as given, so a change of case or a missing final backslash gives
// another ID.
base::Result<std::string> computeDriveThumbprint(const std::string& text) {
  return base::hex_encode(agentcore::util::crypto::SHA256(text));
}

// Reads all volumes before it deletes anything, so a failure to list them leaves the manager's
// drives as they were. A failed delete or add ends the refresh with the steps before it already
// done.
base::Status RefreshDriveInformation(vmcontrol::drives::drivemanager::DriveManager& dm, Volumes& volumes) {
  auto roots = volumes.GetLogicalDriveStrings();
  if (!roots) return wrapped("failed to list logical volumes on windows", std::move(roots.error()));
  std::vector<std::shared_ptr<Drive>> fresh;
  int64_t diskNum = 1;
  for (std::string root : *roots) {
    // The final backslash is needed by the ID and by DeviceName below, which cuts off exactly one
    // character.
    if (root.empty() || root.back() != '\\') root += '\\';
    auto info = volumes.GetVolumeInformation(root);
    if (!info) {
      base::log::printf("error getting information for drive '{}': {}", root, info.error().text());
      // A volume that cannot be read costs only its own drive, not the refresh.
      continue;
    }
    auto d = std::make_shared<Drive>();
    auto id = computeDriveThumbprint(root);
    if (!id) return wrapped("failed to compute drive thumbprint", std::move(id.error()));
    d->ID = *id;
    // Counts only the volumes that were read, from 1 without gaps, so a drive's number can change
    // between refreshes while its ID does not.
    d->DiskNum = diskNum++;
    d->MountPath = root;
    d->Format = info->FileSystemName;
    d->ReadOnly = (info->FileSystemFlags & FILE_READ_ONLY_VOLUME) != 0;
    d->DeviceName = root.substr(0, root.size() - 1);
    // A volume without a label at "C:\" is named "Local Disk (C:)".
    d->Name = fmt::format("{} ({})", info->VolumeName.empty() ? "Local Disk" : info->VolumeName, d->DeviceName);
    d->DriveType = "native";
    fresh.push_back(std::move(d));
  }
  if (auto st = deleteLocalDrives(dm); !st) return wrapped("failed to delete old local drives", st.error());
  for (auto& d : fresh)
    if (auto st = dm.AddDrive(d); !st) return wrapped("failed to add drive", st.error());
  return {};
}

base::Status SetupHomePlace(HomeStore& store, const agentcore::users::UserInfo&, const HomeFolderFn& homeFolder) {
  auto drives = store.GetDrives();
  if (!drives) return wrapped("failed to lookup drives", std::move(drives.error()));
  auto home = homeFolder();
  if (!home) return wrapped("failed to lookup current user information", std::move(home.error()));
  if (home->empty()) return base::fail("current user has no known home directory");
  // Points into *drives, which must stay unchanged until the last use of on. The first drive whose
  // MountPath begins the home path wins, and letter case counts.
  const Drive* on = nullptr;
  for (const auto& d : *drives)
    if (home->starts_with(d.MountPath)) {
      on = &d;
      break;
    }
  if (!on) return base::fail(fmt::format("unable to determine which drive user home directory ({}) is on", *home));
  auto id = computeDriveThumbprint(*home);
  if (!id) return wrapped("failed to compute home directory thumbprint", std::move(id.error()));
  std::string rel = home->substr(on->MountPath.size());
  for (auto& c : rel)
    if (c == '\\') c = '/';
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);

  base::Status st;
  if (auto found = store.GetAccessDirectoryByID(*id)) {
    // Only the drive and path are replaced; the name and other fields go back as they were read.
    found->DriveID = on->ID;
    found->Path = rel;
    st = store.CreateOrUpdateAccessDirectory(std::move(*found));
  } else {
    AccessDirectory dir;
    dir.ID = *id;
    dir.Name = "Home";
    dir.DriveID = on->ID;
    dir.Path = rel;
    st = store.CreateAccessDirectory(std::move(dir));
  }
  if (!st) return wrapped("failed to initialize place for user's home", st.error());
  return {};
}

}  // namespace localdrives
