/*
 * Sets up the run's local VM and serves its agent. handleVMSetup checks the user ID and key, has
 * run_.setupLocalVM do the work and answers with the public key that returns. The socket and
 * refresh routes depend on that VM and answer through noLocalVM when the run has none to give.
 * Each served socket is bracketed by run_.beginAgentSocket and a socketTicket, whose destructor
 * calls endAgentSocket.
 */
#include "launcher/app/proxy/vm_handler.h"

#include <cstdio>

#include "agentcore/util/crypto/crypto.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/log.h"
#include "launcher/app/app_server.h"
#include "launcher/app/proxy/vm_socket.h"
#include "launcher/routing/reply.h"
#include "localdrives/localdrives.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/services.h"
#include "vmserver/websocket_server.h"

namespace launcher::app::proxy {

using routing::httpErr;
using routing::readJSON;

struct setupBody {
  std::string UserID;
  base::Bytes PublicKeyDER;
  std::string MorvaneHost;
};
ZR_JSON_FIELDS(setupBody, ZR_FIELD(UserID, "userID"), ZR_FIELD(PublicKeyDER, "publicKeyDER"),
               ZR_FIELD(MorvaneHost, "morvaneHost"));

struct setupReply {
  base::Bytes PublicKeyDER;
};
ZR_JSON_FIELDS(setupReply, ZR_FIELD(PublicKeyDER, "publicKeyDER"));

namespace {

namespace perms = agentcore::permissions;

// PermDrives | PermFiles | PermDownloadFiles | PermUploadFiles | PermAccessDirectories.
constexpr uint64_t kSetupPermissions = 286;

bool isRSAPublicKey(const base::Bytes& der) {
  auto key = agentcore::util::crypto::KeyFromDER(der);
  // Malformed bytes and a key of another type both give false; the type is read only after the
  // parse has succeeded.
  return key && key->TypeName() == "RSA";
}

// Counts an agent socket while it is served, so stop can wait for the last.
class socketTicket {
 public:
  // Does no counting itself: beginAgentSocket has done its part already, so exactly one ticket may
  // be made for each successful begin.
  explicit socketTicket(appServer& run) : run_(run) {}
  ~socketTicket() { run_.endAgentSocket(); }
  // A copy would call endAgentSocket twice for a single begin.
  socketTicket(const socketTicket&) = delete;
  socketTicket& operator=(const socketTicket&) = delete;

 private:
  appServer& run_;
};

}  // namespace

void VmHandler::addRoutes(AppRoutes& routes) {
  routes.push_back(appRoute("POST", "/proxy/vm/setup", this, &VmHandler::handleVMSetup));
  routes.push_back(appRoute("GET", "/proxy/vm/ws", this, &VmHandler::handleVMWebSocket));
  routes.push_back(appRoute("ZORURUD", "/proxy/vm/ws", this, &VmHandler::handleVMWebSocket));
  routes.push_back(appRoute("POST", "/proxy/vm/refresh", this, &VmHandler::handleVMRefresh));
}

void VmHandler::handleVMSetup(W& w, R& r) {
  // The body is read before the lock, so a stalled sender holds nobody up.
  setupBody body;
  if (!readJSON(w, r, body)) return;
  // Both checks come before setupLocalVM, so a request with a blank user or an unusable key does
  // not use up the run's one set-up.
  if (body.UserID.empty()) {
    httpErr(w, "userID field is blank", 400);
    return;
  }
  if (!isRSAPublicKey(body.PublicKeyDER)) {
    httpErr(w, "publicKeyDER is not an RSA public key", 400);
    return;
  }
  agentcore::users::UserInfo user;
  user.ID = body.UserID;
  user.PublicKeyDER = body.PublicKeyDER;
  user.Role = perms::RoleManager;
  user.Permissions = perms::Permission(kSetupPermissions);

  // The same permission mask goes into the user record and into the call as its own argument, so
  // the two have to change together.
  auto pub = run_.setupLocalVM(body.MorvaneHost, user, kSetupPermissions);
  if (!pub) {
    // The status is chosen by setupLocalVM along with the message, so different failures can reach
    // the client under different codes.
    httpErr(w, pub.error().message, pub.error().status);
    return;
  }
  // The newline is added before the size is taken, so Content-Length covers it: 40 bytes of JSON
  // are announced as 41.
  std::string reply = base::json::write(base::json::encode(setupReply{*pub})) + "\n";
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  w.headers().set("Content-Length", std::to_string(reply.size()));
  w.write_header(200);
  (void)w.write(reply);
}

void VmHandler::handleVMWebSocket(W& w, R& r) {
  // Left empty until beginAgentSocket has given a server, because a refused socket must not be
  // reported as ended.
  std::optional<socketTicket> ticket;
  std::shared_ptr<vmserver::WebSocketVMServer> server = run_.beginAgentSocket();
  if (!server) {
    noLocalVM(w);
    return;
  }
  ticket.emplace(run_);  // declared first: released after the server reference
  // The ticket and the server reference are released as soon as this returns, so it must not
  // return while the socket is still in use.
  serveAgentSocket(w, r, *server, run_.localVM.limits);
}

void VmHandler::handleVMRefresh(W& w, R&) {
  base::Status refreshed;
  bool served = run_.withVMServices([&](vmserver::Services& services) {
    auto volumes = localdrives::HostVolumes(run_.localVM.letters);
    refreshed = localdrives::RefreshDriveInformation(*services.DriveManager, *volumes);
  });
  // Tested before refreshed, which the callback sets only if it ran and so says nothing when there
  // was no VM.
  if (!served) {
    noLocalVM(w);
    return;
  }
  if (!refreshed) {
    // The cause goes to the log alone; the client gets the fixed text below.
    base::log::printf("failed to refresh drive information: {}\n", refreshed.error().text());
    httpErr(w, "failed to refresh drive information", 500);
    return;
  }
  w.write_header(204);
}

}  // namespace launcher::app::proxy
