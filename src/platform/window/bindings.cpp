/*
 * Looks up methods by name and runs them, and turns JSON values into the C++ types that typed
 * methods take. The converters report the kind they found, and the template code that calls them
 * adds the method's name and the argument's position.
 */
#include "platform/window/bindings.h"

namespace platform::window {
namespace detail {

base::Result<std::string> argString(const base::json::Value& v) {
  if (!v.is_string()) return base::fail("expected a string, got " + base::json::kind_name(v));
  return v.get<std::string>();
}

base::Result<int64_t> argInt(const base::json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // A whole number may arrive as a float: 3.0 is taken as 3, while 3.5 fails the comparison and
    // is refused.
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return base::fail("expected an integer, got " + base::json::kind_name(v));
}

base::Result<bool> argBool(const base::json::Value& v) {
  if (!v.is_boolean()) return base::fail("expected a boolean, got " + base::json::kind_name(v));
  return v.get<bool>();
}

base::Result<base::Bytes> argBytes(const base::json::Value& v) {
  if (!v.is_string()) return base::fail("expected a base64 string, got " + base::json::kind_name(v));
  return base::base64_decode(v.get_ref<const std::string&>());
}

}  // namespace detail

// A second method under the same name replaces the first.
void Bindings::add(std::string name, Method method) { methods_[std::move(name)] = std::move(method); }

MethodResult Bindings::call(std::string_view name, const base::json::Value& args) const {
  // The map's transparent comparison finds a string_view without building a string.
  auto it = methods_.find(name);
  if (it == methods_.end()) return base::fail("no bound method named " + std::string(name));
  return it->second(args);
}

std::vector<std::string> Bindings::names() const {
  std::vector<std::string> out;
  // Map order, so the names come out sorted.
  for (const auto& [name, _] : methods_) out.push_back(name);
  return out;
}

}  // namespace platform::window
