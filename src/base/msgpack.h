// MessagePack documents in the forms the agent's peers expect.
//
// Writing: integers in their smallest form, texts as str (always UTF-8: a
// byte that starts no well-formed sequence is written as U+FFFD, so a
// strict reader decodes every document), byte lists as bin,
// times as the timestamp extension (type -1, its 32-, 64- or 96-bit form),
// records as maps keyed by field name in declared order. Reading gives an
// untyped Value tree; decoding a Value into a record matches keys by name,
// skips keys the record lacks, leaves missing fields as they were and
// accepts any integer form that holds the value.
//
// Records reuse the field tables of base/json_record.h, so one
// ZR_JSON_FIELDS declaration serves both codecs (kOmitEmpty leaves a field
// out of the map here too). Further field types: Value (any document),
// std::shared_ptr<T> (nil when empty), std::chrono::system_clock::time_point
// (timestamp), and any type with ADL functions
//   void msgpack_encode(base::msgpack::Writer&, const T&);
//   base::Status msgpack_decode(const base::msgpack::Value&, T&);
//
// Everything here is a plain function over its arguments; Writers and
// Values are not shared between threads while being changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json_record.h"

namespace base::msgpack {

using Time = std::chrono::system_clock::time_point;

// Extension type of the timestamp extension.
inline constexpr int8_t kTimestampExt = -1;

// An untyped MessagePack value. Str, bin and ext keep their bytes in
// `bytes`; a map keeps its entries in document order.
struct Value {
  // Declared here, defined below: clang must not check Value's default
  // construction while the class (and its map entries) is incomplete.
  Value();
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kStr, kBin, kExt, kArray, kMap };

  Kind kind = Kind::kNil;
  bool boolean = false;
  int64_t int_value = 0;     // kInt: negative integers
  uint64_t uint_value = 0;   // kUint: non-negative integers
  double float_value = 0;    // kFloat (float 32 widened)
  int8_t ext_type = 0;       // kExt
  std::string bytes;         // kStr, kBin, kExt
  std::vector<Value> items;  // kArray
  std::vector<std::pair<Value, Value>> entries;  // kMap

  static Value nil();
  static Value str(std::string s);
  static Value bin(std::string_view b);
  static Value ext(int8_t type, std::string_view data);
  static Value integer(int64_t v);
  static Value unsigned_integer(uint64_t v);
  static Value array(std::vector<Value> items);
  static Value map(std::vector<std::pair<Value, Value>> entries);

  bool is_nil() const { return kind == Kind::kNil; }
  bool is_integer() const { return kind == Kind::kInt || kind == Kind::kUint; }
  // The entry whose key is the text key; nullptr when absent or not a map.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;
};
inline Value::Value() = default;
inline Value Value::nil() { return Value{}; }

// A short name of a value's kind for error texts ("nil", "int64", "string", ...).
std::string kind_name(const Value& v);

// Appends MessagePack to an owned buffer.
class Writer {
 public:
  void nil();
  void boolean(bool v);
  void int64(int64_t v);    // smallest form that holds v
  void uint64(uint64_t v);  // smallest form that holds v
  void float64(double v);
  void str(std::string_view s);
  void bin(std::string_view b);
  void bin(const Bytes& b) { bin(as_text(b)); }
  // The header of a bin of n bytes, for bytes that follow apart.
  void bin_header(uint32_t n);
  void ext(int8_t type, std::string_view data);
  void array_header(uint32_t n);
  void map_header(uint32_t n);
  void time(Time t);
  void value(const Value& v);
  // Appends bytes that already are one complete MessagePack value.
  void raw(std::string_view encoded) { out_.append(encoded); }

  const std::string& buffer() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads the first value of data (bytes after it are ignored). Fails on a
// truncated or malformed document and on nesting deeper than 1024.
Result<Value> parse(std::string_view data);

// A JSON value as MessagePack and back (records that keep free-form JSON,
// such as a drive's metadata). Bytes and extensions read back as text.
void write_json(Writer& w, const json::Value& v);
Status read_json(const Value& v, json::Value& out);

// Reads a timestamp extension (any of its three forms).
Result<Time> time_from_ext(const Value& v);

Error decode_error(const Value& got, std::string_view want, std::string_view field);

// ---- Typed encoding ----

template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept CustomCodec = requires(Writer& w, const T& t, const Value& v, T& out) {
  msgpack_encode(w, t);
  { msgpack_decode(v, out) } -> std::same_as<Status>;
};

template <class T>
void encode_to(Writer& w, const T& v);

template <class T>
bool is_empty_field(const T& v) {
  if constexpr (is_shared_ptr<T>::value) return !v;
  else if constexpr (std::is_same_v<T, Value>) return v.is_nil();
  else if constexpr (std::is_same_v<T, json::Value>) return v.is_null();
  else if constexpr (std::is_same_v<T, Time>) return v.time_since_epoch().count() == 0;
  else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                     json::is_vector<T>::value || json::is_optional<T>::value || json::is_string_map<T>::value)
    return json::is_empty_value(v);
  else return false;
}

template <class T>
void encode_to(Writer& w, const T& v) {
  if constexpr (CustomCodec<T>) {
    msgpack_encode(w, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    write_json(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.int64(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.uint64(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.float64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.str(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.bin(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.time(v);
  } else if constexpr (json::is_optional<T>::value || is_shared_ptr<T>::value) {
    if (v) encode_to(w, *v);
    else w.nil();
  } else if constexpr (json::is_vector<T>::value) {
    w.array_header(static_cast<uint32_t>(v.size()));
    for (const auto& e : v) encode_to(w, e);
  } else if constexpr (json::is_string_map<T>::value) {
    w.map_header(static_cast<uint32_t>(v.size()));
    for (const auto& [k, e] : v) {
      w.str(k);
      encode_to(w, e);
    }
  } else {
    static_assert(json::Record<T>, "type has no MessagePack encoding");
    auto omitted = [&](const auto& f) { return (f.flags & json::kOmitEmpty) && is_empty_field(v.*(f.member)); };
    uint32_t n = 0;
    json::for_each_field<T>([&](const auto& f) { n += omitted(f) ? 0 : 1; });
    w.map_header(n);
    json::for_each_field<T>([&](const auto& f) {
      if (omitted(f)) return;
      w.str(f.key);
      encode_to(w, v.*(f.member));
    });
  }
}

template <class T>
std::string encode(const T& v) {
  Writer w;
  encode_to(w, v);
  return w.take();
}

// ---- Typed decoding ----

template <class T>
Status decode_field(const Value& j, T& out, std::string_view name);

template <class T>
Status decode_integer(const Value& j, T& out, std::string_view name) {
  if (j.kind == Value::Kind::kUint) {
    if (j.uint_value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return fail(decode_error(j, "integer in range", name));
    out = static_cast<T>(j.uint_value);
    return {};
  }
  if (j.kind == Value::Kind::kInt) {
    if constexpr (std::is_unsigned_v<T>) {
      return fail(decode_error(j, "unsigned integer", name));
    } else {
      if (j.int_value < static_cast<int64_t>(std::numeric_limits<T>::min()))
        return fail(decode_error(j, "integer in range", name));
      out = static_cast<T>(j.int_value);
      return {};
    }
  }
  return fail(decode_error(j, std::is_unsigned_v<T> ? "unsigned integer" : "integer", name));
}

template <class T>
Status decode_field(const Value& j, T& out, std::string_view name) {
  if constexpr (CustomCodec<T>) {
    return msgpack_decode(j, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return read_json(j, out);
  } else if constexpr (json::is_optional<T>::value) {
    if (j.is_nil()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    TRY(decode_field(j, inner, name));
    out = std::move(inner);
    return {};
  } else if constexpr (is_shared_ptr<T>::value) {
    if (j.is_nil()) {
      out.reset();
      return {};
    }
    auto inner = std::make_shared<typename T::element_type>();
    TRY(decode_field(j, *inner, name));
    out = std::move(inner);
    return {};
  } else {
    if (j.is_nil()) return {};  // nil leaves a plain field as it was
    if constexpr (std::is_same_v<T, bool>) {
      if (j.kind != Value::Kind::kBool) return fail(decode_error(j, "bool", name));
      out = j.boolean;
    } else if constexpr (std::is_integral_v<T>) {
      return decode_integer(j, out, name);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (j.kind == Value::Kind::kFloat) out = static_cast<T>(j.float_value);
      else if (j.kind == Value::Kind::kInt) out = static_cast<T>(j.int_value);
      else if (j.kind == Value::Kind::kUint) out = static_cast<T>(j.uint_value);
      else return fail(decode_error(j, "float", name));
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (j.kind != Value::Kind::kStr && j.kind != Value::Kind::kBin) return fail(decode_error(j, "string", name));
      out = j.bytes;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (j.kind != Value::Kind::kStr && j.kind != Value::Kind::kBin) return fail(decode_error(j, "bytes", name));
      const auto* p = reinterpret_cast<const uint8_t*>(j.bytes.data());
      out.assign(p, p + j.bytes.size());
    } else if constexpr (std::is_same_v<T, Time>) {
      auto t = time_from_ext(j);
      if (!t) return fail(decode_error(j, "timestamp", name));
      out = *t;
    } else if constexpr (json::is_vector<T>::value) {
      if (j.kind != Value::Kind::kArray) return fail(decode_error(j, "array", name));
      T items;
      items.reserve(j.items.size());
      for (const auto& e : j.items) {
        typename T::value_type item{};
        TRY(decode_field(e, item, name));
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (json::is_string_map<T>::value) {
      if (j.kind != Value::Kind::kMap) return fail(decode_error(j, "map", name));
      for (const auto& [k, e] : j.entries) {
        if (k.kind != Value::Kind::kStr) return fail(decode_error(k, "string key", name));
        typename T::mapped_type item{};
        TRY(decode_field(e, item, name));
        out[k.bytes] = std::move(item);
      }
    } else {
      static_assert(json::Record<T>, "type has no MessagePack decoding");
      if (j.kind != Value::Kind::kMap) return fail(decode_error(j, "map", name));
      return json::for_each_field_until_error<T>([&](const auto& f) -> Status {
        if (const Value* m = j.find(f.key)) return decode_field(*m, out.*(f.member), f.key);
        return {};
      });
    }
    return {};
  }
}

template <class T>
Status decode(const Value& v, T& out) {
  return decode_field(v, out, "");
}

// Parses data (its first value) and decodes it into out.
template <class T>
Status decode(std::string_view data, T& out) {
  auto v = parse(data);
  if (!v) return fail(v.error());
  return decode(*v, out);
}

}  // namespace base::msgpack
