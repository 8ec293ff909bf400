// The multi-factor sign-in: GET /zorurud/mfa opens the sign-in window and
// waits; POST /zorurud/mfa (open: the sign-in page has no session key)
// delivers the reply.
#pragma once

#include <memory>

#include "launcher/api/mfa_handoff.h"
#include "launcher/api/routes.h"

namespace launcher {

class MfaHandler : public ApiResource {
 public:
  explicit MfaHandler(MorvaneZorurud& z);
  void addRoutes(ApiRoutes& routes) override;

  void MFASetup(W& w, R& r);
  void MFAComplete(W& w, R& r);

 private:
  MorvaneZorurud& z_;
  std::shared_ptr<mfaHandoff> replies_;
};

}  // namespace launcher
