/*
 * Connects SFTP accounts, read-only or read-write, through one shared step, connect, which fills a
 * connector from the run and calls users::ConnectSFTPAccount. The read-write route first asks the
 * morvane backend whether the host and port are allowed; the read-only route goes straight to
 * connect. Each failing step has already answered the request, so the handler must return right
 * after it.
 */
#include "launcher/app/proxy/sftp_handler.h"

#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "launcher/app/app_server.h"
#include "launcher/routing/reply.h"
#include "morvane/client.h"

namespace launcher::app::proxy {

using routing::ErrorHTTPJson;
using routing::readJSON;

void SftpHandler::addRoutes(AppRoutes& routes) {
  routes.push_back(appRoute("POST", "/proxy/sftp", this, &SftpHandler::CreateSFTPROClient));
  routes.push_back(appRoute("POST", "/proxy/sftprw", this, &SftpHandler::CreateSFTPRWClient));
}

namespace {

// The body may quote the password, and so may the decoder's text about it:
// neither is logged.
bool readArgs(base::http::ResponseWriter& w, base::http::Request& r, users::sftpArgs& args) {
  if (readJSON(w, r, args)) return true;
  base::log::printf("error parsing request body: the body is not a valid SFTP account request\n");
  return false;
}

}  // namespace

void SftpHandler::connect(W& w, const users::sftpArgs& args, bool readWrite) {
  users::SFTPConnector c;
  c.knownHostsPath = (std::filesystem::path(run_.cacheDirectory) / "known_hosts").string();
  c.timeout = opts_.timeout;
  // A borrowed pointer: the run keeps ownership, so the connector must not outlive the manager.
  c.accounts = run_.oauthManager.get();
  c.forgetUser = [this](const std::string& id) { return run_.forgetUser(id); };
  if (auto st = users::ConnectSFTPAccount(c, args, readWrite); !st) {
    (void)ErrorHTTPJson(w, st.error());
    return;
  }
  w.write_header(200);
}

void SftpHandler::CreateSFTPROClient(W& w, R& r) {
  users::sftpArgs args;
  if (!readArgs(w, r, args)) return;
  connect(w, args, false);
}

void SftpHandler::CreateSFTPRWClient(W& w, R& r) {
  users::sftpArgs args;
  if (!readArgs(w, r, args)) return;
  // A copy, because opts_ is shared by all requests to this handler. Host and
  // ResponseHeaderTimeout are then overwritten, whatever the given options hold.
  morvane::ClientOptions o = opts_.backend;
  o.Host = run_.mvHost();
  o.ResponseHeaderTimeout = std::chrono::seconds(30);
  auto client = morvane::NewClient(o);
  if (!client) {
    (void)ErrorHTTPJson(w, base::Error::wrapped_as("failed to create morvane client: " + client.error().text(),
                                                   client.error()));
    return;
  }
  morvane::RequestOpts ro;
  // The backend judges the request under the session sent in the body.
  ro.Session = args.Session;
  const std::string port = std::to_string(args.Port);
  // Any error ends the request here, a failed call as much as a refusal, so no SSH connection is
  // tried without the backend's consent.
  if (auto st = (*client)->SFTPAllowedContext(base::Context::background(), args.Hostname, port, &ro); !st) {
    // For host "h" and port 22 this starts with "sftp not allowed for [h:22], ". The same text
    // goes to stdout and into the client's error.
    std::string text = "sftp not allowed for [" + args.Hostname + ":" + port + "], " + st.error().text();
    base::log::print_stdout(text + "\n");
    (void)ErrorHTTPJson(w, base::Error::wrapped_as(text, st.error()));
    return;
  }
  connect(w, args, true);
}

}  // namespace launcher::app::proxy
