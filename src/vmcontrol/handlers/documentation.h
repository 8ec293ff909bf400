// The sample pairs every agent service answers its "documentation" with.
#pragma once

#include <map>
#include <string>

#include "base/json_record.h"
#include "base/msgpack.h"

namespace vmcontrol::handlers {

struct Documentation {
  base::msgpack::Value Request;   // "request"; nil when none
  base::msgpack::Value Response;  // "response"; nil when none
};
ZR_JSON_FIELDS(Documentation, ZR_FIELD(Request, "request"), ZR_FIELD(Response, "response"))

using DocumentationMap = std::map<std::string, Documentation>;

// The MessagePack value of a sample record.
template <class T>
base::msgpack::Value Sample(const T& v) {
  auto parsed = base::msgpack::parse(base::msgpack::encode(v));
  return parsed ? *parsed : base::msgpack::Value::nil();
}

}  // namespace vmcontrol::handlers
