// Stand-ins until the launch, proxy, reachability and sign-in handlers land.
#include "launcher/mo_launcher.h"
#include "launcher/reply.h"

namespace launcher {

void MorvaneZorurud::getActive(W& w, R&) { base::http::plain_error(w, "getActive is not implemented yet", 501); }
void MorvaneZorurud::launchApp(W& w, R&) { base::http::plain_error(w, "launchApp is not implemented yet", 501); }
void MorvaneZorurud::killActive(W& w, R&) { base::http::plain_error(w, "killActive is not implemented yet", 501); }

}  // namespace launcher
