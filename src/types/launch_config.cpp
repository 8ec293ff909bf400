/*
 * Turns launcher configuration text into a LaunchConfig in two passes over one parsed object:
 * decode fills the typed fields, then genericValue normalises each key's value for Raw, keys
 * without a field included.
 */
#include "types/launch_config.h"

namespace types {

base::json::Value genericValue(const base::json::Value& v) {
  using base::json::Value;
  // Doubles hold integers exactly only up to 2^53: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer()) return Value(static_cast<double>(v.get<int64_t>()));
  if (v.is_number_unsigned()) return Value(static_cast<double>(v.get<uint64_t>()));
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(genericValue(e));
    return out;
  }
  if (v.is_object()) {
    std::map<std::string, const Value*> keys;
    // Going through a std::map makes the inserts below run in key order: {"b":1,"a":2} is rebuilt
    // as a, then b.
    for (auto it = v.begin(); it != v.end(); ++it) keys[it.key()] = &it.value();
    Value out = Value::object();
    for (const auto& [k, e] : keys) out[k] = genericValue(*e);
    return out;
  }
  return v;
}

base::Result<LaunchConfig> ParseLaunchConfig(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return base::fail("invalid JSON object given as launcher config: " + value.error().text());
  // Valid JSON such as [1] parses but stops here, under the same message prefix as a syntax error.
  if (!value->is_object())
    return base::fail("invalid JSON object given as launcher config: " +
                      base::json::type_error(*value, "map[string]interface {}", "").text());
  LaunchConfig config;
  if (auto st = base::json::decode(*value, config); !st)
    return base::fail("launcher configuration does not have proper structure: " + st.error().text());
  for (auto it = value->begin(); it != value->end(); ++it) config.Raw[it.key()] = genericValue(it.value());
  return config;
}

}  // namespace types
