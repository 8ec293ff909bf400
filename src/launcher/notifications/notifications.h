// The launcher's notification service: launcher events as JSON text
// messages to the pages registered on /zorurud/listen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"
#include "base/json_record.h"

namespace launcher::notifications {

struct Notification {
  std::string Type;       // "__type__"
  int64_t TimeStamp = 0;  // "unixTime", UNIX seconds
  base::json::Value Payload;  // "payload", left out when absent
};
ZR_JSON_FIELDS(Notification, ZR_FIELD(Type, "__type__"), ZR_FIELD(TimeStamp, "unixTime"),
               ZR_FIELD(Payload, "payload", base::json::kOmitEmpty))

class Service {
 public:
  virtual ~Service() = default;
  virtual void CloseZorurudions() = 0;
  virtual base::Status Emit(const Notification& n) = 0;
  virtual base::Status UpgradeAndRegister(base::http::ResponseWriter& w, base::http::Request& r) = 0;
};

// A service with no sockets. Registration succeeds without upgrading, so
// nothing is ever registered and Emit reaches nobody.
std::unique_ptr<Service> NewService();

}  // namespace launcher::notifications
