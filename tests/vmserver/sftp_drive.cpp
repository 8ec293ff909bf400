/*
 * Turns a JSON description into a mounted SFTP drive. Control runs in one line: dial the session,
 * wrap it in a client, put the client into an account, make a file operator from the account, and
 * hand the operator to a drive that the services' drive manager takes in. Every failure returns
 * before that last step, so no half-built drive is added.
 */
#include "sftp_drive.h"

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "fileops/remote_download.h"
#include "fileops/remote_operators.h"
#include "fileops/remote_uploader.h"
#include "users/sftp_clients.h"
#include "vmcontrol/drives/drivemanager/drivemanager.h"

namespace vmserver::testing {

base::Status MountSFTPDrive(Services& services, const std::string& descriptionPath) {
  std::ifstream in(descriptionPath);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::json::parse(text.str());
  // A file that would not open and text that is not a JSON object end in the same error, which
  // names the path.
  if (!in || !doc || !doc->is_object()) return base::fail("cannot read the SFTP drive description " + descriptionPath);
  ssh::DialOptions d;
  d.host = doc->value("host", "127.0.0.1");
  d.port = doc->value("port", int64_t{22});
  d.user = doc->value("user", "");
  d.password = doc->value("password", "");
  d.knownHostsPath = doc->value("known_hosts", "");
  TRY_ASSIGN(auto session, ssh::Session::Dial(d));
  TRY_ASSIGN(auto client, users::NewSFTPRWClient(std::move(session), doc->value("root", "")));

  auto account = std::make_shared<users::User>();
  account->ID = users::SFTPAccountID(d.user, d.host, d.port);
  account->Details = {d.user, d.user, "", "", std::string(users::kProviderSFTPReadWrite)};
  account->Client = client;
  fileops::RemoteTransfers transfers;
  transfers.newUploader = fileops::RemoteUploaderFactory();
  transfers.newDownloader = fileops::NewRemoteDownloader;
  auto op = fileops::NewSFTPRWFileOperator(account, transfers);
  if (!op) return base::fail("no operator for the SFTP drive");

  auto drive = std::make_shared<vmcontrol::drives::Drive>();
  drive->ID = doc->value("id", "sftp");
  drive->DiskNum = -1;
  drive->MountPath = "SFTP-" + drive->ID;
  drive->Name = "SFTP";
  drive->Initialized = true;
  drive->DriveType = std::string(users::kProviderSFTPReadWrite);
  // The account is encoded as it stands now, so its ID and details have to be filled in before
  // this line.
  drive->Metadata = users::json_encode(*account);
  drive->SetFileOperator(op);
  return services.DriveManager->AddDrive(drive);
}

}  // namespace vmserver::testing
