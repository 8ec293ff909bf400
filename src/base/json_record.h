// Records that declare their JSON fields once.
//
//   struct Settings { int64_t ApplicationPort = 0; std::vector<std::string> DeploymentOrder; };
//   ZR_JSON_FIELDS(Settings,
//       ZR_FIELD(ApplicationPort, "applicationPort"),
//       ZR_FIELD(DeploymentOrder, "deploymentOrder", base::json::kOmitEmpty));
//
// Declare ZR_JSON_FIELDS in the record's own namespace. Then
// base::json::encode(record) gives a Value with keys in declared order and
// base::json::decode(value, record) fills it: keys matched without regard to
// case, unknown keys ignored, null leaves a field as it was (an optional
// becomes empty, or present and empty with kNullIsEmpty), a value of the
// wrong type fails.
//
// Field types: bool, integers, floating point, std::string, base::Bytes
// (standard padded base64), json::Value (any value; decoded objects have
// their keys sorted), std::chrono::system_clock::time_point (RFC 3339 text,
// see format_time), std::vector<T> ([] when empty), std::optional<T>
// (null when empty), std::map<std::string, T>, nested records, and any type
// with ADL functions json_encode(const T&) -> Value and
// json_decode(const Value&, T&) -> Status.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace base::json {

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out when false, 0, "", empty list or map, or empty optional
  // JSON reading only: an optional list or map reads null as present and
  // empty; a missing key still leaves it as it was. Writing is not affected.
  kNullIsEmpty = 2,
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

template <class T>
concept Record = requires(const T* p) { json_fields(p); };

// The one walk over a record's declared fields, shared by the JSON and the
// MessagePack codecs: fn(field) for each field in declared order.
template <Record T, class F>
void for_each_field(F&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, json_fields(static_cast<const T*>(nullptr)));
}

// The same, stopping at the first field for which fn fails; that failure
// is returned.
template <Record T, class F>
Status for_each_field_until_error(F&& fn) {
  Status st;
  for_each_field<T>([&](const auto& f) {
    if (st) st = fn(f);
  });
  return st;
}

template <class T>
concept CustomCodec = requires(const T& t, const Value& v, T& out) {
  { json_encode(t) } -> std::same_as<Value>;
  { json_decode(v, out) } -> std::same_as<Status>;
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
Value encode(const T& v);
template <class T>
Status decode(const Value& j, T& out);

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Value>) return v.is_null();
  else if constexpr (is_vector<T>::value || is_string_map<T>::value) return v.empty();
  else if constexpr (is_optional<T>::value) return !v.has_value();
  else return false;
}

Error type_error(const Value& got, std::string_view want, std::string_view field);

using Time = std::chrono::system_clock::time_point;
// RFC 3339 in UTC with the fraction of the second to nanoseconds, its
// trailing zeros dropped (none when it is zero): "2024-05-01T10:20:30.5Z".
std::string format_time(Time t);
// RFC 3339 date and time with its own offset ("Z" or +hh:mm / -hh:mm) and
// an optional fraction of up to nine digits; impossible dates, hours,
// minutes, seconds and offsets, and times the clock cannot hold, fail.
Result<Time> parse_time(std::string_view text);

template <class T>
Value encode(const T& v) {
  if constexpr (CustomCodec<T>) {
    return json_encode(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return Value(base64_encode(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    return Value(format_time(v));
  } else if constexpr (is_optional<T>::value) {
    return v ? encode(*v) : Value(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(encode(e));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    Value out = Value::object();
    for (const auto& [k, e] : v) out[k] = encode(e);
    return out;
  } else {
    static_assert(Record<T>, "type has no JSON encoding");
    Value out = Value::object();
    for_each_field<T>([&](const auto& f) {
      const auto& m = v.*(f.member);
      if ((f.flags & kOmitEmpty) && is_empty_value(m)) return;
      out[std::string(f.key)] = encode(m);
    });
    return out;
  }
}

template <class T>
Status decode_field(const Value& j, T& out, std::string_view name) {
  if constexpr (CustomCodec<T>) {
    return json_decode(j, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = sorted(j);
    return {};
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    TRY(decode_field(j, inner, name));
    out = std::move(inner);
    return {};
  } else {
    if (j.is_null()) return {};  // null leaves a plain field unchanged
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return fail(type_error(j, "bool", name));
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_integer() || j.is_number_unsigned()) {
        if (j.is_number_unsigned()) {
          uint64_t u = j.get<uint64_t>();
          if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(type_error(j, "integer", name));
          out = static_cast<T>(u);
        } else {
          int64_t s = j.get<int64_t>();
          if constexpr (std::is_unsigned_v<T>) {
            if (s < 0) return fail(type_error(j, "unsigned integer", name));
            if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
              return fail(type_error(j, "integer", name));
          } else {
            if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max())
              return fail(type_error(j, "integer", name));
          }
          out = static_cast<T>(s);
        }
      } else {
        return fail(type_error(j, std::is_unsigned_v<T> ? "unsigned integer" : "integer", name));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return fail(type_error(j, "number", name));
      out = j.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return fail(type_error(j, "string", name));
      out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!j.is_string()) return fail(type_error(j, "[]byte", name));
      auto b = base64_decode(j.get_ref<const std::string&>());
      if (!b) return fail(b.error());
      out = std::move(*b);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return fail(type_error(j, "time.Time", name));
      TRY_ASSIGN(out, parse_time(j.get_ref<const std::string&>()));
    } else if constexpr (is_vector<T>::value) {
      if (!j.is_array()) return fail(type_error(j, "array", name));
      T items;
      items.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        TRY(decode_field(e, item, name));
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (is_string_map<T>::value) {
      if (!j.is_object()) return fail(type_error(j, "object", name));
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type item{};
        TRY(decode_field(it.value(), item, name));
        out[it.key()] = std::move(item);
      }
    } else {
      static_assert(Record<T>, "type has no JSON decoding");
      if (!j.is_object()) return fail(type_error(j, "object", name));
      return for_each_field_until_error<T>([&](const auto& f) -> Status {
        const Value* m = find_ci(j, f.key);
        if (!m) return {};
        auto& member = out.*(f.member);
        if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>::value) {
          if ((f.flags & kNullIsEmpty) && m->is_null()) {
            member.emplace();
            return {};
          }
        }
        return decode_field(*m, member, f.key);
      });
    }
    return {};
  }
}

template <class T>
Status decode(const Value& j, T& out) {
  return decode_field(j, out, "");
}

// Parses text (its first JSON value) and decodes it into out.
template <class T>
Status decode_text(std::string_view text, T& out) {
  auto v = parse_first(text);
  if (!v) return fail(v.error());
  return decode(*v, out);
}

template <class T>
std::string encode_text(const T& v, WriteOptions opts = {}) {
  return write(encode(v), opts);
}

}  // namespace base::json

#define ZR_JSON_FIELDS(Type, ...)                                \
  [[maybe_unused]] inline auto json_fields(const Type*) {        \
    using Self = Type;                                           \
    return std::make_tuple(__VA_ARGS__);                         \
  }
#define ZR_FIELD(member, key, ...) ::base::json::field<Self>(key, &Self::member __VA_OPT__(, ) __VA_ARGS__)
