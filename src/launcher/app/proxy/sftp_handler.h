// The run's SFTP accounts: POST /proxy/sftp and /proxy/sftprw.
#pragma once

#include "launcher/app/app_routes.h"

namespace launcher {

class SftpHandler : public AppResource {
 public:
  explicit SftpHandler(appServer& run) : run_(run) {}
  void addRoutes(AppRoutes& routes) override;

 private:
  [[maybe_unused]] appServer& run_;
};

}  // namespace launcher
