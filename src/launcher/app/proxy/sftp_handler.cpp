#include "launcher/app/proxy/sftp_handler.h"

#include "launcher/app/app_server.h"

namespace launcher {

void SftpHandler::addRoutes(AppRoutes& routes) {
  routes.push_back(notBuiltRoute("POST", "/proxy/sftp", "CreateSFTPROClient"));
  routes.push_back(notBuiltRoute("POST", "/proxy/sftprw", "CreateSFTPRWClient"));
}

}  // namespace launcher
