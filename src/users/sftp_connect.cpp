/*
 * Turns log-in arguments into a registered storage account: it dials over SSH, starts SFTP on that
 * connection, asks for the account details, then removes an earlier account under the same ID and
 * adds the new one. The earlier account is touched only once the new connection has answered, so a
 * failed log-in leaves it in place.
 */
#include "users/sftp_connect.h"

#include "base/log.h"

namespace users {

base::Status ConnectSFTPAccount(const SFTPConnector& c, const sftpArgs& args, bool readWrite) {
  ssh::DialOptions o;
  o.host = args.Hostname;
  o.port = args.Port;
  o.user = args.Username;
  o.password = args.Password;
  o.knownHostsPath = c.knownHostsPath;
  o.timeout = c.timeout;
  const std::string address = ssh::JoinHostPort(args.Hostname, args.Port);
  auto session = ssh::Session::Dial(o);
  if (!session) {
    base::log::print_stdout(session.error().text() + " " + address + "\n");
    return base::fail(base::Error::wrapped_as("unable to connect to [" + address + "]: " + session.error().text(),
                                              session.error()));
  }
  SFTPClientOptions opts = c.client;
  // The connector's timeout replaces any startTimeout in the client options; opts is a copy, so c
  // stays unchanged.
  opts.sftp.startTimeout = c.timeout;
  // The client owns the connection from here; dropping it closes both.
  auto made = readWrite ? NewSFTPRWClient(std::move(*session), args.RootDir, opts)
                        : NewSFTPROClient(std::move(*session), args.RootDir, opts);
  if (!made)
    return base::fail(base::Error::wrapped_as(
        "unable to start the sftp subsystem on [" + address + "]: " + made.error().text(), made.error()));
  std::shared_ptr<OAuthClient> client = std::move(*made);
  auto details = client->GetAccountDetails();
  if (!details) {
    closeClient(client);
    return base::fail(base::Error::wrapped_as("could not get account details " + details.error().text(), details.error()));
  }
  const std::string id = SFTPAccountID(args.Username, args.Hostname, args.Port);
  // An unset forgetUser skips the removal. If the removal fails, nothing is added and its status
  // goes back without a prefix.
  if (c.forgetUser) {
    if (auto st = c.forgetUser(id); !st) {
      closeClient(client);
      return st;
    }
  }
  auto added = c.accounts->AddUser(std::make_shared<User>(User{id, *details, client}));
  if (!added) {
    closeClient(client);
    return added;
  }
  return {};
}

}  // namespace users
