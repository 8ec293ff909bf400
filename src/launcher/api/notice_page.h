// The notice page a browser tab sees: not signed in (with the button that
// opens a signed-in tab), or a signed-in tab is opening.
#pragma once

#include <string>

#include "base/http.h"

namespace launcher::api {

struct NoticePage {
  bool Opened = false;
  std::string Token;
  std::string Shortcut;
  std::string Version;
  std::string Host;
};

// Fills in the version, host and shortcut and answers status with the page.
void writeNoticePage(base::http::ResponseWriter& w, base::http::Request& r, int status, NoticePage data);

}  // namespace launcher::api
