// The multi-factor sign-in: GET /zorurud/mfa opens the sign-in window and
// waits; POST /zorurud/mfa (open: the sign-in page has no session key)
// delivers the reply.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "launcher/api/mfa_handoff.h"
#include "launcher/routing/routes.h"

namespace launcher::api {

class MfaHandler : public routing::ApiResource {
 public:
  // Opens the sign-in window at an address.
  using OpenWindow = std::function<base::Result<MfaWindow>(const std::string& address)>;
  // windowGrace: how long after the window process's exit a reply may still come.
  MfaHandler(OpenWindow openWindow, std::chrono::milliseconds windowGrace);
  void addRoutes(routing::ApiRoutes& routes) override;

  void MFASetup(W& w, R& r);
  void MFAComplete(W& w, R& r);

 private:
  OpenWindow openWindow_;
  std::chrono::milliseconds windowGrace_;
  std::shared_ptr<mfaHandoff> replies_;
};

}  // namespace launcher::api
