// The run's SFTP accounts: POST /proxy/sftp and /proxy/sftprw.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "launcher/app/app_routes.h"
#include "morvane/options.h"
#include "users/sftp_connect.h"

namespace launcher::app::proxy {

struct SftpHandlerOptions {
  // Each of the SSH connect with its key exchange, the log-in and the SFTP
  // start gets at most this long.
  std::chrono::milliseconds timeout{30000};
  // The backend client's options besides Host and ResponseHeaderTimeout
  // (tests give their fake's CA).
  morvane::ClientOptions backend;
};

class SftpHandler : public AppResource {
 public:
  explicit SftpHandler(appServer& run, SftpHandlerOptions opts = {}) : run_(run), opts_(std::move(opts)) {}
  void addRoutes(AppRoutes& routes) override;

  void CreateSFTPROClient(W& w, R& r);
  void CreateSFTPRWClient(W& w, R& r);

 private:
  void connect(W& w, const users::sftpArgs& args, bool readWrite);

  appServer& run_;
  SftpHandlerOptions opts_;
};

}  // namespace launcher::app::proxy
