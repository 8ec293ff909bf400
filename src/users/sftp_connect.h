// Connecting an SFTP server as a storage account: log in over SSH, start
// SFTP, and register the account in place of an earlier one under its ID.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json_record.h"
#include "users/accounts.h"
#include "users/sftp_clients.h"

namespace users {

// The body of both SFTP account routes.
struct sftpArgs {
  std::string Hostname;  // "hostname"
  int64_t Port = 0;      // "port"
  std::string Username;  // "username"
  std::string Password;  // "password": only to log in, never logged or stored
  std::string RootDir;   // "rootdir"
  std::string Session;   // "session": the read-write route's backend session
};
ZR_JSON_FIELDS(sftpArgs, ZR_FIELD(Hostname, "hostname"), ZR_FIELD(Port, "port"), ZR_FIELD(Username, "username"),
               ZR_FIELD(Password, "password"), ZR_FIELD(RootDir, "rootdir"), ZR_FIELD(Session, "session"))

struct SFTPConnector {
  std::string knownHostsPath;
  // Each of the connect with the key exchange, the log-in and the SFTP
  // start gets at most this long.
  std::chrono::milliseconds timeout{30000};
  SFTPClientOptions client;
  UserManagerInterface* accounts = nullptr;
  // Removes an earlier account under the ID together with its drives.
  std::function<base::Status(const std::string& id)> forgetUser;
};

// Connects and registers the account; the error texts are the routes'
// answers. A failure after the log-in closes the new connection.
base::Status ConnectSFTPAccount(const SFTPConnector& c, const sftpArgs& args, bool readWrite);

}  // namespace users
