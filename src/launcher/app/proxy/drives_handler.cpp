/*
 * Answers the drive routes by matching two sources: the accounts held by run_.oauthManager and the
 * drives stored in the local VM's drive manager. The link between them is a drive's Metadata,
 * which Mount fills with the encoded account and accountOfDrive later reads for its "id". Handlers
 * reach the manager through driveManagerOr424 or storedDrives, which answer the request themselves
 * on failure, so the caller must then return without writing. An account has to exist before Mount
 * can use it, and without a local VM only the provider list succeeds.
 */
#include "launcher/app/proxy/drives_handler.h"

#include <optional>

#include "agentcore/logger/logger.h"
#include "base/log.h"
#include "launcher/app/app_server.h"
#include "users/accounts.h"
#include "vmserver/services.h"

namespace launcher::app::proxy {

using routing::ErrorHTTPJson;
using routing::httpErr;
using routing::jsonReply;

namespace {

using vmcontrol::drives::Drive;
using vmcontrol::drives::drivemanager::DetachDriveParams;

// OAuthURL is empty for the two SFTP kinds, which have no sign-in route; the others hold a path
// that OAuthHandler serves.
struct StorageProvider {
  std::string Name;
  std::string ID;
  std::string OAuthURL;
};
ZR_JSON_FIELDS(StorageProvider, ZR_FIELD(Name, "name"), ZR_FIELD(ID, "id"), ZR_FIELD(OAuthURL, "oauthURL"))

struct StorageProvidersList {
  std::vector<StorageProvider> StorageProviders;
};
ZR_JSON_FIELDS(StorageProvidersList, ZR_FIELD(StorageProviders, "StorageProviders"))

// What a mount reads of the drive manager's attach parameters; the other
// members are ignored.
struct MountParams {
  std::string Name;
  std::string Format;
  std::string DriveType;
  base::json::Value Metadata;
};
ZR_JSON_FIELDS(MountParams, ZR_FIELD(Name, "name"), ZR_FIELD(Format, "format"), ZR_FIELD(DriveType, "driveType"),
               ZR_FIELD(Metadata, "metadata"))

struct RemoteDriveMetadata {
  // When the request's metadata is null this stays empty, and Mount then looks for an account with
  // an empty ID.
  std::string UserID;
};
ZR_JSON_FIELDS(RemoteDriveMetadata, ZR_FIELD(UserID, "user_id"))

const StorageProvidersList& storageProviders() {
  // Built once on first use, with thread-safe initialisation, then only read, so concurrent
  // requests can share it without a lock.
  static const StorageProvidersList list{{
      {"Dropbox", "dropbox", "/proxy/oauth/dropbox"},
      {"Google Drive", "googledrive", "/proxy/oauth/googledrive"},
      {"OneDrive", "onedrive", "/proxy/oauth/onedrive"},
      {"SFTP bidirectional", "sftpreadwrite", ""},
      {"SFTP inbound", "sftpreadonly", ""},
      {"Box", "box", "/proxy/oauth/box"},
  }};
  return list;
}

// The drive manager, or the 424 answer when the run has no local VM yet.
std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> driveManagerOr424(appServer& run,
                                                                                 base::http::ResponseWriter& w) {
  auto dm = localDriveManager(run);
  if (!dm) noLocalVM(w);
  return dm;
}

// Every drive of the local VM, or none once the failure is answered.
std::optional<std::vector<Drive>> storedDrives(appServer& run, base::http::ResponseWriter& w) {
  auto dm = driveManagerOr424(run, w);
  if (!dm) return std::nullopt;
  auto stored = dm->GetDrives();
  if (!stored) {
    (void)ErrorHTTPJson(w, stored.error());
    return std::nullopt;
  }
  // A VM without drives still gives a value, an empty vector; nullopt means only that the request
  // has already been answered.
  return std::move(*stored);
}

}  // namespace

std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> localDriveManager(appServer& run) {
  auto services = run.vmServices();
  // The shared pointer keeps the manager alive for as long as the caller works with it, even if
  // the run lets go of its services meanwhile.
  return services ? services->DriveManager : nullptr;
}

std::string accountOfDrive(const Drive& drive) {
  if (!drive.Metadata.is_object()) return {};
  auto it = drive.Metadata.find("id");
  // The type is tested before the conversion, so a numeric "id" such as 7 gives "" instead of a
  // failed get. Callers have to treat "" as no account, not as an ID to compare.
  return it != drive.Metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void logUnreadableBody(std::string_view what) {
  base::log::printf("error parsing request body: the body is not a valid {}\n", what);
}

// The routes keep a pointer to this handler, so it must outlive them.
void DrivesHandler::addRoutes(AppRoutes& routes) {
  routes.push_back(appRoute("GET", "/proxy/drives/providers", this, &DrivesHandler::ListStorageProviders));
  routes.push_back(appRoute("GET", "/proxy/drives", this, &DrivesHandler::ListDrives));
  routes.push_back(appRoute("GET", "/proxy/drive/mounted", this, &DrivesHandler::ListMountedDrives));
  routes.push_back(appRoute("POST", "/proxy/drive", this, &DrivesHandler::Mount));
  routes.push_back(appRoute("DELETE", "/proxy/drive", this, &DrivesHandler::Unmount));
}

void DrivesHandler::ListStorageProviders(W& w, R&) { jsonReply(w, 200, base::json::encode(storageProviders())); }

void DrivesHandler::ListDrives(W& w, R&) {
  auto accounts = run_.oauthManager->GetAllUsers();
  auto stored = storedDrives(run_, w);
  if (!stored) return;
  base::json::Value all = base::json::Value::array();
  for (const auto& account : accounts) {
    auto offered = account->Client->ListDrives(account->ID);
    // One account's failure is logged and skipped: the answer is still a 200 with the other
    // accounts' drives, and the client is not told that some are missing.
    if (!offered) {
      agentcore::logger::GetLogger().Error("{}", offered.error().text());
      continue;
    }
    for (auto& drive : *offered) {
      // Owner and name must both match, since two accounts may each offer a drive of the same
      // name. With "Docs" of account a1 stored as "Docs-a1", a1's "Docs" is marked mounted with
      // that ID, while b2's "Docs" stays unmarked. Stored drives without an account ID match
      // nothing.
      for (const auto& s : *stored) {
        auto owner = accountOfDrive(s);
        if (owner.empty() || owner != account->ID || s.Name != drive.Name) continue;
        drive.Mounted = true;
        drive.DriveID = s.ID;
      }
      all.push_back(base::json::encode(drive));
    }
  }
  jsonReply(w, 200, all);
}

void DrivesHandler::ListMountedDrives(W& w, R&) {
  auto stored = storedDrives(run_, w);
  if (!stored) return;
  jsonReply(w, 200, base::json::encode(*stored));
}

// The request is checked in full before the drive manager is asked for, so bad metadata or an
// unknown account gets a 400 even without a local VM. Nothing is stored until AddDrive, so an
// earlier return leaves the manager unchanged.
void DrivesHandler::Mount(W& w, R& r) {
  MountParams params;
  if (!readBody(w, r, params, "drive mount request")) return;
  RemoteDriveMetadata meta;
  if (!params.Metadata.is_null())
    if (auto st = base::json::decode(params.Metadata, meta); !st) {
      httpErr(w, st.error().text() + "failed to parse metadata", 400);
      return;
    }
  auto user = run_.oauthManager->GetUser(meta.UserID);
  if (!user) {
    httpErr(w, user.error().text() + "failed to get user", 400);
    return;
  }
  // Refers into the object that user holds, so user has to stay in scope until the reply is built.
  const auto& account = **user;
  // Another type would give the drive another kind's operator (or none).
  if (params.DriveType != account.Details.Provider) {
    httpErr(w, "drive type \"" + params.DriveType + "\" is not the account's provider \"" + account.Details.Provider + "\"",
            400);
    return;
  }
  auto drive = std::make_shared<Drive>();
  // Name "Docs" and account "a1" give "Docs-a1", which keeps the same name from two accounts
  // apart. The ID also serves as mount path and device name.
  drive->ID = params.Name + "-" + account.ID;
  drive->DiskNum = -1;
  drive->MountPath = drive->ID;
  drive->Format = params.Format;
  // Writing is the exception: every provider but the read-write SFTP one gets a read-only drive.
  drive->ReadOnly = account.Details.Provider != users::kProviderSFTPReadWrite;
  drive->DeviceName = drive->ID;
  drive->Name = params.Name;
  drive->Initialized = true;
  drive->DriveType = params.DriveType;
  drive->Metadata = users::json_encode(account);

  auto dm = driveManagerOr424(run_, w);
  if (!dm) return;
  if (auto st = dm->AddDrive(drive); !st) {
    (void)ErrorHTTPJson(w, st.error());
    return;
  }
  users::DriveResponse reply;
  reply.Name = drive->Name;
  reply.DriveID = drive->ID;
  reply.UserID = meta.UserID;
  reply.Provider = account.Details.Provider;
  reply.Mounted = true;
  jsonReply(w, 200, base::json::encode(reply));
}

void DrivesHandler::Unmount(W& w, R& r) {
  // Only the ID is used. It is the one Mount composed, such as "Docs-a1", which clients get as the
  // DriveID from Mount or ListDrives.
  DetachDriveParams params;
  if (!readBody(w, r, params, "drive unmount request")) return;
  auto dm = driveManagerOr424(run_, w);
  if (!dm) return;
  // The manager treats an unknown ID as done; only a real failure answers.
  if (auto st = dm->DeleteDrive(params.ID); !st) {
    (void)ErrorHTTPJson(w, st.error());
    return;
  }
  w.write_header(200);
}

}  // namespace launcher::app::proxy
