// The agent's permission bits and user roles.
//
// Permission is a 64-bit bit set: 17 rights from PermUsers to PermSFTP,
// PermAll for all of them and permMax as the first value above the last
// right (a bound that grants nothing). Bits above are carried and printed
// like any other. Role is 8 bits: RoleUser 0, RoleManager 1.
//
// Both are plain values that travel as plain numbers on every wire; they
// may be shared between threads freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/msgpack.h"

namespace agentcore::permissions {

class Permission {
 public:
  constexpr Permission() = default;
  constexpr explicit Permission(uint64_t bits) : bits_(bits) {}

  // True when every bit of q is set here (so PermNone is always had).
  constexpr bool Has(Permission q) const { return (bits_ & q.bits_) == q.bits_; }
  constexpr Permission Mask(Permission q) const { return Permission(bits_ & q.bits_); }
  int64_t NumSet() const;
  // The set bits, each as its own single-bit value, in ascending order.
  std::vector<Permission> ToSlice() const;
  constexpr uint64_t Value() const { return bits_; }
  // The name of the whole value, else "Permission(<signed decimal>)".
  std::string String() const;
  // "{" + the names of ToSlice joined by "," + "}".
  std::string StringSet() const;
  // "<none>", a single name, or StringSet.
  std::string StringSingleOrSet() const;

  constexpr Permission operator|(Permission o) const { return Permission(bits_ | o.bits_); }
  constexpr Permission operator&(Permission o) const { return Permission(bits_ & o.bits_); }
  constexpr Permission operator~() const { return Permission(~bits_); }
  constexpr bool operator==(const Permission&) const = default;

 private:
  uint64_t bits_ = 0;
};

inline constexpr Permission PermNone{0};
inline constexpr Permission PermUsers{1};
inline constexpr Permission PermDrives{2};
inline constexpr Permission PermFiles{4};
inline constexpr Permission PermDownloadFiles{8};
inline constexpr Permission PermUploadFiles{16};
inline constexpr Permission PermDocker{32};
inline constexpr Permission PermTerminal{64};
inline constexpr Permission PermTunnel{128};
inline constexpr Permission PermAccessDirectories{256};
inline constexpr Permission PermKillController{512};
inline constexpr Permission PermGroups{1024};
inline constexpr Permission PermStats{2048};
inline constexpr Permission PermVPN{4096};
inline constexpr Permission PermVMO{8192};
inline constexpr Permission PermFilesAsOwner{16384};
inline constexpr Permission PermSudo{32768};
inline constexpr Permission PermSFTP{65536};
inline constexpr Permission PermAll{0x1FFFF};
inline constexpr Permission permMax{0x20000};

class Role {
 public:
  constexpr Role() = default;
  constexpr explicit Role(uint8_t value) : value_(value) {}
  constexpr uint8_t Value() const { return value_; }
  // "RoleUser", "RoleManager", else "Role(<decimal>)".
  std::string String() const;
  constexpr bool operator==(const Role&) const = default;

 private:
  uint8_t value_ = 0;
};

inline constexpr Role RoleUser{0};
inline constexpr Role RoleManager{1};

// Codecs: both travel as plain unsigned numbers.
void msgpack_encode(base::msgpack::Writer& w, const Permission& p);
base::Status msgpack_decode(const base::msgpack::Value& v, Permission& p);
void msgpack_encode(base::msgpack::Writer& w, const Role& r);
base::Status msgpack_decode(const base::msgpack::Value& v, Role& r);
base::json::Value json_encode(const Permission& p);
base::Status json_decode(const base::json::Value& v, Permission& p);
base::json::Value json_encode(const Role& r);
base::Status json_decode(const base::json::Value& v, Role& r);

}  // namespace agentcore::permissions
