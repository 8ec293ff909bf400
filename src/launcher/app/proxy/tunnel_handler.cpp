/*
 * Turns tunnel requests into calls on tunManager_ and the results into JSON. Both connect routes
 * end in tunnelCommon, which gets a forwarder for the VM and forwards the requested ports one by
 * one. They differ in where the VM's address comes from: the forward route takes it from the body,
 * while the direct route has the backend set up a proxy and uses the address returned. When
 * parseBody gives false the request is already answered, so the handler just returns.
 */
#include "launcher/app/proxy/tunnel_handler.h"

#include <chrono>

#include "base/json_record.h"
#include "base/log.h"
#include "launcher/routing/reply.h"
#include "morvane/client.h"

namespace launcher::app::proxy {

using routing::kBadRequestBodyCode;
using routing::readJSON;
using routing::sendErrorJSON;
using routing::sendJSONValue;

namespace {

struct tunnelZorurudBody {
  std::string VMID;
  // Used as the complete address, port included: it takes the place of the "host:port" text that
  // the direct route builds.
  std::string Host;
  std::string CertificatePEM;
  std::vector<uint16_t> Ports;
};
ZR_JSON_FIELDS(tunnelZorurudBody, ZR_FIELD(VMID, "id"), ZR_FIELD(Host, "host"),
               ZR_FIELD(CertificatePEM, "certificatePEM"), ZR_FIELD(Ports, "ports"))

struct tunnelDirectBody {
  std::string VMID;
  std::string URL;
  // Becomes the session of the backend call; it is not passed on to the tunnel manager.
  std::string Secret;
  std::string CertificatePEM;
  std::vector<uint16_t> Ports;
};
ZR_JSON_FIELDS(tunnelDirectBody, ZR_FIELD(VMID, "id"), ZR_FIELD(URL, "url"), ZR_FIELD(Secret, "secret"),
               ZR_FIELD(CertificatePEM, "certificatePEM"), ZR_FIELD(Ports, "ports"))

struct tunnelCloseBody {
  std::string VMID;
  std::vector<uint16_t> Ports;
};
ZR_JSON_FIELDS(tunnelCloseBody, ZR_FIELD(VMID, "id"), ZR_FIELD(Ports, "ports"))

// readJSON, logging its failure without the body: the body may carry the
// platform session.
template <class T>
bool parseBody(base::http::ResponseWriter& w, base::http::Request& r, T& out) {
  auto read = readJSON(w, r, out);
  if (read) return true;
  const base::Error& e = read.error();
  // The cause has to be tested as well as the code, because it is dereferenced below; a bad-body
  // error without one is logged by its own text.
  bool hasBody = e.own_code() == kBadRequestBodyCode && e.cause();
  base::log::printf("error parsing request body: {}", hasBody ? "bad request body: " + e.cause()->text() : e.text());
  return false;
}

}  // namespace

void TunnelHandler::addRoutes(AppRoutes& routes) {
  routes.push_back(appRoute("GET", "/proxy/tunnel/certificate", this, &TunnelHandler::handleGetTunnelCert));
  routes.push_back(appRoute("GET", "/proxy/tunnel/info", this, &TunnelHandler::handleGetTunnelInfo));
  routes.push_back(appRoute("POST", "/proxy/tunnel/forward", this, &TunnelHandler::handleTunnelZorurud));
  routes.push_back(appRoute("POST", "/proxy/tunnel/direct", this, &TunnelHandler::handleTunnelDirect));
  routes.push_back(appRoute("POST", "/proxy/tunnel/stop", this, &TunnelHandler::handleTunnelClose));
}

void TunnelHandler::stop() {
  {
    // The lock is held while closeSSHClients waits for the forwarders, so nothing they need in
    // order to finish may take sshMutex. The inner scope releases it before the tunnels are
    // closed.
    base::MutexLock lock(sshMutex);
    closeSSHClients(sshClients);
  }
  if (auto closed = tunManager_->CloseAll(); !closed)
    base::log::printf("error while closing tunnels: {}", closed.error().text());
}

void TunnelHandler::handleGetTunnelCert(W& w, R&) {
  std::string pem = tunManager_->CertificatePEM();
  w.headers().set("Content-Type", "application/x-pem-file");
  // Both headers have to be set before write_header, which sends them off ahead of the body.
  w.headers().set("Content-Length", std::to_string(pem.size()));
  w.write_header(200);
  (void)w.write(pem);
}

void TunnelHandler::handleGetTunnelInfo(W& w, R& r) {
  auto query = base::http::parse_query(r.raw_query);
  // Presence decides, not content: "?id=" asks about a VM with an empty ID, and only a query
  // without "id" reports every tunnel.
  if (query.has("id")) {
    sendJSONValue(w, tunnel::ToJSON(tunManager_->GetInfo(query.get("id"))));
    return;
  }
  sendJSONValue(w, tunnel::ToJSON(tunManager_->GetAllInfos()));
}

void TunnelHandler::handleTunnelZorurud(W& w, R& r) {
  tunnelZorurudBody body;
  if (!parseBody(w, r, body)) return;
  tunnelCommon(w, body.VMID, body.Host, body.CertificatePEM, body.Ports);
}

void TunnelHandler::handleTunnelDirect(W& w, R& r) {
  tunnelDirectBody body;
  if (!parseBody(w, r, body)) return;
  morvane::ClientOptions options;
  options.BaseURL = body.URL;
  options.ResponseHeaderTimeout = std::chrono::seconds(30);
  auto client = morvane::NewClient(options);
  if (!client) {
    sendErrorJSON(w, base::Error::wrap("Could not connect to morvane backend", client.error()), 500);
    return;
  }
  morvane::RequestOpts session;
  session.Session = body.Secret;
  // The backend is asked before the manager is touched, so a failure up to this point leaves
  // existing tunnels as they were.
  auto registration = (*client)->VMProxySetup(body.VMID, &session);
  if (!registration) {
    sendErrorJSON(w, base::Error::wrap("failed to connect to open proxy connection to backend", registration.error()),
                  500);
    return;
  }
  // Host "vm1" and port 443 give "vm1:443". Only the address comes from the registration; the
  // certificate is still the one in the body.
  std::string address = registration->Address.Host + ":" + std::to_string(registration->Address.Port);
  tunnelCommon(w, body.VMID, address, body.CertificatePEM, body.Ports);
}

void TunnelHandler::tunnelCommon(W& w, const std::string& vm_id, const std::string& address, const std::string& cert_pem,
                             const std::vector<uint16_t>& ports) {
  auto forwarder = tunManager_->Zorurud(vm_id, address, cert_pem);
  if (!forwarder) {
    sendErrorJSON(w, base::Error::wrap("failed to connect to VM", forwarder.error()), 500);
    return;
  }
  // "ports" and "forwardErrors" stay null until something is appended.
  base::json::Value reply = base::json::Value::object();
  reply["id"] = vm_id;
  reply["ports"] = nullptr;
  reply["forwardErrors"] = nullptr;
  // Ports succeed or fail on their own, and one failure does not stop the loop or undo earlier
  // ports. If 80 gets local port 5000 and 443 fails, "ports" holds local 5000 with remote 80, and
  // "forwardErrors" holds one entry for 443. Clients must therefore look at "forwardErrors" even
  // when the request as a whole succeeds.
  for (uint16_t remote : ports) {
    auto local = (*forwarder)->Forward(remote);
    base::json::Value entry = base::json::Value::object();
    if (local) {
      entry["local"] = *local;
      entry["remote"] = remote;
      reply["ports"].push_back(std::move(entry));
    } else {
      // The capitals in "Remote" and "Error" belong to the reply format and differ from the
      // lower-case keys of a forwarded port, so clients depend on this spelling.
      entry["Remote"] = remote;
      entry["Error"] = local.error().text();
      reply["forwardErrors"].push_back(std::move(entry));
    }
  }
  sendJSONValue(w, reply);
}

void TunnelHandler::handleTunnelClose(W& w, R& r) {
  tunnelCloseBody body;
  if (!parseBody(w, r, body)) return;
  auto info = tunManager_->Close(body.VMID, body.Ports);
  if (!info) {
    sendErrorJSON(w, info.error(), 500);
    return;
  }
  sendJSONValue(w, tunnel::ToJSON(*info));
}

}  // namespace launcher::app::proxy
