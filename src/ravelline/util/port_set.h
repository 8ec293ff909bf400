// PortSet: a set of TCP ports 1..65535 kept as a bit set, with range rules,
// set algebra, ascending iteration and the configuration forms (JSON and
// TOML lists of ports and "a-b" ranges, encoded back as a TOML array).
//
// Not safe for concurrent use; the firewall guards its set with a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ravelline::util {

// A decoded configuration value as a JSON or TOML reader hands it over.
struct ConfigValue {
  struct Null {};
  struct Number {  // a JSON number, kept as its decimal text
    std::string text;
  };
  struct Other {  // a value of a kind ports are never written as
    std::string type_name;
    std::string text;
  };
  using Array = std::vector<ConfigValue>;
  std::variant<Null, int64_t, double, Number, std::string, Array, Other> v;
};

class PortSet {
 public:
  base::Status CheckedSet(int64_t n);
  base::Status CheckedSet64(int64_t n);
  void Set(int64_t n);
  void SetRangeInclusive(int64_t a, int64_t b);
  void SetRangeHalfOpen(int64_t a, int64_t b);
  void SetAll();

  void Clear(int64_t n);
  void ClearRangeInclusive(int64_t a, int64_t b);
  void ClearRangeHalfOpen(int64_t a, int64_t b);
  void ClearAll();

  void Union(const PortSet& other);
  void Intersect(const PortSet& other);
  void Difference(const PortSet& other);
  PortSet Clone() const;

  bool Get(int64_t n) const;
  int Cardinality() const;
  int Len() const;
  // The smallest member above n (from 0 when n is negative), or -1.
  int Next(int64_t n) const;
  std::vector<uint16_t> AsSliceU16() const;
  std::string String() const;

  // Adds the ports of the first JSON value of text (numbers keep their text).
  base::Status UnmarshalJSON(std::string_view text);
  // Adds the ports of a value a TOML reader produced.
  base::Status UnmarshalTOML(const ConfigValue& value);
  base::Result<std::string> MarshalTOML() const;

 private:
  void set_bit(int64_t n);
  void trim();

  std::vector<uint64_t> b_;
};

// The JSON text's first value in the generic form (exposed for tests).
base::Result<ConfigValue> decode_json_value(std::string_view text);

}  // namespace ravelline::util
