/*
 * Turns permission sets and roles into text and carries them through MessagePack and JSON as plain
 * numbers. Text for a set runs through ToSlice, which splits it into single bits, and String then
 * names each bit from one table. The decoders begin with the value the target already holds and
 * assign it only after the number has been read, so a failed decode leaves the target as it was.
 */
#include "agentcore/permissions/permissions.h"

#include <bit>
#include <map>

#include "base/json_record.h"

namespace agentcore::permissions {
namespace {

// Written once at start-up, read only afterwards.
const std::map<uint64_t, std::string>& names() {
  // The table is matched on the whole value, so 0x1FFFF is found but a mix such as 0x3 is not. It
  // is built on the first call, and C++ makes other threads wait until that is done.
  static const std::map<uint64_t, std::string> table = {
      {0x0, "PermNone"},
      {0x1, "PermUsers"},
      {0x2, "PermDrives"},
      {0x4, "PermFiles"},
      {0x8, "PermDownloadFiles"},
      {0x10, "PermUploadFiles"},
      {0x20, "PermDocker"},
      {0x40, "PermTerminal"},
      {0x80, "PermTunnel"},
      {0x100, "PermAccessDirectories"},
      {0x200, "PermKillController"},
      {0x400, "PermGroups"},
      {0x800, "PermStats"},
      {0x1000, "PermVPN"},
      {0x2000, "PermVMO"},
      {0x4000, "PermFilesAsOwner"},
      {0x8000, "PermSudo"},
      {0x10000, "PermSFTP"},
      {0x1FFFF, "PermAll"},
      {0x20000, "permMax"},
  };
  return table;
}

}  // namespace

int64_t Permission::NumSet() const { return std::popcount(bits_); }

std::vector<Permission> Permission::ToSlice() const {
  int64_t n = NumSet();
  if (n == 0) return {};
  if (n == 1) return {*this};
  std::vector<Permission> out;
  out.reserve(static_cast<size_t>(n));
  // Stops the scan at the top set bit: for 0x14 there are 59 leading zeros, so highest is 4 and
  // the result is 0x4, 0x10.
  int highest = 63 - std::countl_zero(bits_);
  for (int bit = 0; bit <= highest; ++bit) {
    uint64_t b = uint64_t{1} << bit;
    if (bits_ & b) out.emplace_back(b);
  }
  return out;
}

std::string Permission::String() const {
  auto it = names().find(bits_);
  if (it != names().end()) return it->second;
  // The cast makes values with the top bit set print as negative: all 64 bits set give
  // "Permission(-1)", while 0x3 gives "Permission(3)".
  return "Permission(" + std::to_string(static_cast<int64_t>(bits_)) + ")";
}

std::string Permission::StringSet() const {
  std::string out = "{";
  bool first = true;
  for (const auto& p : ToSlice()) {
    if (!first) out += ",";
    first = false;
    out += p.String();
  }
  return out + "}";
}

std::string Permission::StringSingleOrSet() const {
  // The choice depends on the number of bits, not on the table, so PermAll comes out here as a
  // braced list of 17 names although String alone gives "PermAll".
  switch (NumSet()) {
    case 0: return "<none>";
    case 1: return String();
    default: return StringSet();
  }
}

std::string Role::String() const {
  if (value_ == 0) return "RoleUser";
  if (value_ == 1) return "RoleManager";
  // std::to_string takes the 8-bit value as an int, so 7 prints as "Role(7)" and not as a
  // character.
  return "Role(" + std::to_string(value_) + ")";
}

void msgpack_encode(base::msgpack::Writer& w, const Permission& p) { w.uint64(p.Value()); }
base::Status msgpack_decode(const base::msgpack::Value& v, Permission& p) {
  // A nil counts as success and keeps the current value, so a caller's default survives it.
  if (v.is_nil()) return {};
  uint64_t bits = p.Value();
  TRY(base::msgpack::decode_integer(v, bits, "permissions"));
  p = Permission(bits);
  return {};
}
void msgpack_encode(base::msgpack::Writer& w, const Role& r) { w.uint64(r.Value()); }
base::Status msgpack_decode(const base::msgpack::Value& v, Role& r) {
  if (v.is_nil()) return {};
  uint8_t value = r.Value();
  TRY(base::msgpack::decode_integer(v, value, "role"));
  r = Role(value);
  return {};
}

base::json::Value json_encode(const Permission& p) { return base::json::Value(p.Value()); }
base::Status json_decode(const base::json::Value& v, Permission& p) {
  uint64_t bits = p.Value();
  TRY(base::json::decode(v, bits));
  p = Permission(bits);
  return {};
}
base::json::Value json_encode(const Role& r) { return base::json::Value(r.Value()); }
base::Status json_decode(const base::json::Value& v, Role& r) {
  uint8_t value = r.Value();
  TRY(base::json::decode(v, value));
  r = Role(value);
  return {};
}

}  // namespace agentcore::permissions
