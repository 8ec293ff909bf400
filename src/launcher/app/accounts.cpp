#include "launcher/app/app_server.h"

namespace launcher {

base::Status appServer::forgetUser(const std::string& id) {
  oauthManager->RemoveUser(id);
  return {};
}

}  // namespace launcher
