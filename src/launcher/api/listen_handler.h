// /zorurud/listen: the launcher page's notification socket.
#pragma once

#include "launcher/routing/routes.h"

namespace launcher::notifications {
// A forward declaration is enough here, since the class only holds a reference; the .cpp includes
// the full definition.
class Service;
}

namespace launcher::api {

class ListenHandler : public routing::ApiResource {
 public:
  explicit ListenHandler(notifications::Service& service) : service_(service) {}
  void addRoutes(routing::ApiRoutes& routes) override;

  void webSocket(W& w, R& r);

 private:
  // Not owned: the service must outlive this handler.
  notifications::Service& service_;
};

}  // namespace launcher::api
