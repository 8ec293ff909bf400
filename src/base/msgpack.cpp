/*
 * Turns MessagePack bytes into Value trees and back, and bridges both to JSON. parse has the
 * library unpack the input, then convert copies the result into a tree that no longer depends on
 * that input; library exceptions become failed Results there. On the way out, the Writer calls
 * append to one string, out_, in call order, so a container is its header followed by exactly the
 * announced number of elements. Timestamps travel as an extension value, packed by Writer::time
 * and unpacked by time_from_ext.
 */
#include "base/msgpack.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <msgpack.hpp>

#include "base/text.h"

namespace base::msgpack {
namespace {

// The packer's stream: appends to the writer's string.
struct StringStream {
  // Not owned. Writer methods build the stream on the spot, so the pointer is needed only for one
  // call.
  std::string* out;
  void write(const char* data, size_t size) { out->append(data, size); }
};

// Bounds both the unpacker's nesting and convert's recursion, whose stack use grows with each
// level of the document.
constexpr size_t kMaxDepth = 1024;

// Bytes of the parsed document are copied into the Value tree, so the
// unpacker may reference the input instead of copying it first.
bool reference_input(::msgpack::type::object_type, size_t, void*) { return true; }

// Copies the library's object depth first, the root at depth 0 and children one deeper. Strings
// are copied because the object may point into the input, and its own storage goes when parse
// returns. One failed child fails the whole tree.
Result<Value> convert(const ::msgpack::object& o, size_t depth) {
  if (depth > kMaxDepth) return fail("msgpack: document nested too deeply");
  Value v;
  switch (o.type) {
    case ::msgpack::type::NIL:
      break;
    case ::msgpack::type::BOOLEAN:
      v.kind = Value::Kind::kBool;
      v.boolean = o.via.boolean;
      break;
    case ::msgpack::type::POSITIVE_INTEGER:
      v.kind = Value::Kind::kUint;
      // Non-negative numbers become kUint whatever their encoded width; Value::integer does the
      // same, so a parsed 5 equals integer(5).
      v.uint_value = o.via.u64;
      break;
    case ::msgpack::type::NEGATIVE_INTEGER:
      v.kind = Value::Kind::kInt;
      v.int_value = o.via.i64;
      break;
    case ::msgpack::type::FLOAT32:
    case ::msgpack::type::FLOAT64:
      v.kind = Value::Kind::kFloat;
      // The library holds both float widths in f64, so the tree does not record which one the
      // document used.
      v.float_value = o.via.f64;
      break;
    case ::msgpack::type::STR:
      v.kind = Value::Kind::kStr;
      v.bytes.assign(o.via.str.ptr, o.via.str.size);
      break;
    case ::msgpack::type::BIN:
      v.kind = Value::Kind::kBin;
      v.bytes.assign(o.via.bin.ptr, o.via.bin.size);
      break;
    case ::msgpack::type::EXT:
      v.kind = Value::Kind::kExt;
      v.ext_type = o.via.ext.type();
      // The size leaves out the type byte, and data() starts just after it.
      v.bytes.assign(o.via.ext.data(), o.via.ext.size);
      break;
    case ::msgpack::type::ARRAY:
      v.kind = Value::Kind::kArray;
      v.items.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        TRY_ASSIGN(Value item, convert(o.via.array.ptr[i], depth + 1));
        v.items.push_back(std::move(item));
      }
      break;
    case ::msgpack::type::MAP:
      v.kind = Value::Kind::kMap;
      // Entries stay in document order, with duplicate keys and keys of other kinds than string
      // kept.
      v.entries.reserve(o.via.map.size);
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        TRY_ASSIGN(Value key, convert(o.via.map.ptr[i].key, depth + 1));
        TRY_ASSIGN(Value val, convert(o.via.map.ptr[i].val, depth + 1));
        v.entries.emplace_back(std::move(key), std::move(val));
      }
      break;
    default:
      return fail("msgpack: unknown object type");
  }
  return v;
}

// Big-endian, as MessagePack requires; the caller guarantees four readable bytes. The step through
// uint8_t stops sign extension: a char holding 0xFF would otherwise widen to 0xFFFFFFFF and spoil
// the higher bytes. Bytes 00 00 01 02 give 258.
uint32_t load32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}
uint64_t load64(const char* p) { return (uint64_t(load32(p)) << 32) | load32(p + 4); }
void store32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}
// High word first, so load64 reads the same number back on a machine of either byte order. p needs
// room for eight bytes.
void store64(char* p, uint64_t v) {
  store32(p, uint32_t(v >> 32));
  store32(p + 4, uint32_t(v));
}

}  // namespace

// The text is not checked here; Writer::str repairs invalid UTF-8 when the value is written.
Value Value::str(std::string s) {
  Value v;
  v.kind = Kind::kStr;
  v.bytes = std::move(s);
  return v;
}
Value Value::bin(std::string_view b) {
  Value v;
  v.kind = Kind::kBin;
  v.bytes.assign(b);
  return v;
}
Value Value::ext(int8_t type, std::string_view data) {
  Value v;
  v.kind = Kind::kExt;
  v.ext_type = type;
  v.bytes.assign(data);
  return v;
}
// Only negative numbers get kInt. operator== compares kinds first, so a 7 stored as kInt would not
// equal a parsed 7.
Value Value::integer(int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<uint64_t>(i));
  Value v;
  v.kind = Kind::kInt;
  v.int_value = i;
  return v;
}
Value Value::unsigned_integer(uint64_t u) {
  Value v;
  v.kind = Kind::kUint;
  v.uint_value = u;
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kArray;
  v.items = std::move(items);
  return v;
}
Value Value::map(std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.kind = Kind::kMap;
  v.entries = std::move(entries);
  return v;
}

// Linear search that returns the first match; a binary key with the same bytes does not match. The
// pointer refers into entries and dies with them. A value that is not a map gives nullptr, the
// same as a missing key.
const Value* Value::find(std::string_view key) const {
  if (kind != Kind::kMap) return nullptr;
  for (const auto& [k, v] : entries)
    if (k.kind == Kind::kStr && k.bytes == key) return &v;
  return nullptr;
}

// Strict comparison: kInt and kUint never match, maps must list their entries in the same order,
// and a NaN differs from itself.
bool Value::operator==(const Value& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::kNil: return true;
    case Kind::kBool: return boolean == o.boolean;
    case Kind::kInt: return int_value == o.int_value;
    case Kind::kUint: return uint_value == o.uint_value;
    case Kind::kFloat: return float_value == o.float_value;
    case Kind::kStr:
    case Kind::kBin: return bytes == o.bytes;
    case Kind::kExt: return ext_type == o.ext_type && bytes == o.bytes;
    case Kind::kArray: return items == o.items;
    case Kind::kMap: return entries == o.entries;
  }
  return false;
}

std::string kind_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNil: return "nil";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int64";
    case Value::Kind::kUint: return "uint64";
    case Value::Kind::kFloat: return "float64";
    case Value::Kind::kStr: return "string";
    case Value::Kind::kBin: return "bytes";
    case Value::Kind::kExt: return fmt::format("ext({})", v.ext_type);
    case Value::Kind::kArray: return "array";
    case Value::Kind::kMap: return "map";
  }
  return "unknown";
}

// An unsigned value read as "string" for field "name" gives: msgpack: cannot decode uint64 as
// string (field "name"). An empty field leaves the bracketed part out.
Error decode_error(const Value& got, std::string_view want, std::string_view field) {
  if (field.empty()) return Error(fmt::format("msgpack: cannot decode {} as {}", kind_name(got), want));
  return Error(fmt::format("msgpack: cannot decode {} as {} (field \"{}\")", kind_name(got), want, field));
}

void Writer::nil() {
  StringStream s{&out_};
  ::msgpack::packer<StringStream>(s).pack_nil();
}
void Writer::boolean(bool v) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream> p(s);
  if (v) p.pack_true();
  else p.pack_false();
}
// The packer picks the shortest form for the number: 5 takes the single byte 0x05. Non-negative
// numbers therefore come back from parse as kUint.
void Writer::int64(int64_t v) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream>(s).pack_int64(v);
}
void Writer::uint64(uint64_t v) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream>(s).pack_uint64(v);
}
void Writer::float64(double v) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream>(s).pack_double(v);
}
namespace {
// True when no byte of s is past 0x7F; eight at a time, inline, since
// every text written passes here (about 20 for each entry of a listing).
bool all_ascii(std::string_view s) {
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Collects the bits of all words and tests them once at the end, which keeps the loop free of
    // branches on the data. Byte order does not matter, as the mask tests the top bit of each
    // byte.
    high |= word;
  }
  // The last 0 to 7 bytes land in the lowest byte of high, where the same mask catches them: a
  // 0xC3 leaves 0x80 set and the result is false. Empty text gives true.
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}
}  // namespace

void Writer::str(std::string_view v) {
  // A str must be UTF-8: a strict reader refuses the whole document over
  // one bad byte (a file name from the disk, an error quoting it).
  std::string repaired;
  // The cheap test comes first, so full UTF-8 validation runs only for text with a byte past 0x7F.
  if (!all_ascii(v) && !valid_utf8(v)) {
    repaired = to_valid_utf8(v);
    // v now views repaired, which must therefore live until the body is packed. The length below
    // is taken after this, since a repair can change it and header and body must agree.
    v = repaired;
  }
  StringStream s{&out_};
  ::msgpack::packer<StringStream> p(s);
  p.pack_str(static_cast<uint32_t>(v.size()));
  p.pack_str_body(v.data(), static_cast<uint32_t>(v.size()));
}
// Bytes pass through unchanged, without the UTF-8 repair that str makes.
void Writer::bin(std::string_view v) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream> p(s);
  p.pack_bin(static_cast<uint32_t>(v.size()));
  p.pack_bin_body(v.data(), static_cast<uint32_t>(v.size()));
}
// Writes the header alone; exactly n bytes of content must follow in the output.
void Writer::bin_header(uint32_t n) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream>(s).pack_bin(n);
}
void Writer::ext(int8_t type, std::string_view data) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream> p(s);
  p.pack_ext(data.size(), type);
  p.pack_ext_body(data.data(), static_cast<uint32_t>(data.size()));
}
void Writer::array_header(uint32_t n) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream>(s).pack_array(n);
}
// n counts pairs, so 2 * n values must follow, each key directly before its value.
void Writer::map_header(uint32_t n) {
  StringStream s{&out_};
  ::msgpack::packer<StringStream>(s).pack_map(n);
}

// Uses the shortest of the three MessagePack timestamp layouts (4, 8 or 12 bytes) that holds the
// time exactly.
void Writer::time(Time t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division rounds toward zero, but the nanoseconds must not be negative. For 1.5 s before the
  // epoch, sec -1 and nsec -500000000 become sec -2 and nsec 500000000.
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  char buf[12];
  if (sec >= 0 && (sec >> 34) == 0) {
    // Nanoseconds stay below 2^30, so they fit in the 30 bits above the 34 bits of seconds.
    uint64_t packed = (uint64_t(nsec) << 34) | uint64_t(sec);
    // The upper half is zero only with no nanoseconds and seconds below 2^32; then four bytes are
    // enough.
    if ((packed & 0xFFFFFFFF00000000ULL) == 0) {
      store32(buf, uint32_t(packed));
      ext(kTimestampExt, std::string_view(buf, 4));
    } else {
      store64(buf, packed);
      ext(kTimestampExt, std::string_view(buf, 8));
    }
    return;
  }
  // For times before 1970 or from 2^34 seconds on: nanoseconds first, then the seconds as a signed
  // 64-bit number.
  store32(buf, uint32_t(nsec));
  store64(buf + 4, uint64_t(sec));
  ext(kTimestampExt, std::string_view(buf, 12));
}

// Writes the tree parent first, through the methods above, so strings in it are repaired too.
void Writer::value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNil: nil(); break;
    case Value::Kind::kBool: boolean(v.boolean); break;
    case Value::Kind::kInt: int64(v.int_value); break;
    case Value::Kind::kUint: uint64(v.uint_value); break;
    case Value::Kind::kFloat: float64(v.float_value); break;
    case Value::Kind::kStr: str(v.bytes); break;
    case Value::Kind::kBin: bin(v.bytes); break;
    case Value::Kind::kExt: ext(v.ext_type, v.bytes); break;
    case Value::Kind::kArray:
      array_header(static_cast<uint32_t>(v.items.size()));
      for (const auto& e : v.items) value(e);
      break;
    case Value::Kind::kMap:
      map_header(static_cast<uint32_t>(v.entries.size()));
      for (const auto& [k, e] : v.entries) {
        value(k);
        value(e);
      }
      break;
  }
}

Result<Value> parse(std::string_view data) {
  if (data.empty()) return fail("msgpack: empty document");
  try {
    size_t offset = 0;
    // Every element, entry and byte takes at least one byte of the document,
    // so a declared count past its size is refused before the reader
    // allocates room for it.
    const size_t most = std::min<size_t>(data.size(), 0xffffffff);
    ::msgpack::unpack_limit limit(most, most, most, most, most, kMaxDepth);
    ::msgpack::object_handle handle =
        ::msgpack::unpack(data.data(), data.size(), offset, reference_input, nullptr, limit);
    // Must run while handle lives, since handle owns the objects being copied.
    return convert(handle.get(), 0);
  } catch (const ::msgpack::insufficient_bytes&) {
    return fail("msgpack: unexpected end of document");
  } catch (const ::msgpack::depth_size_overflow&) {
    // depth_size_overflow derives from size_overflow, so this handler has to come first or deep
    // nesting would be reported as a short document.
    return fail("msgpack: document nested too deeply");
  } catch (const ::msgpack::size_overflow&) {
    // A count past the limits above: the document ends before its elements.
    return fail("msgpack: unexpected end of document");
  } catch (const std::exception& e) {
    return fail(fmt::format("msgpack: invalid document: {}", e.what()));
  }
}

Result<Time> time_from_ext(const Value& v) {
  using namespace std::chrono;
  if (v.kind != Value::Kind::kExt || v.ext_type != kTimestampExt) return fail("msgpack: not a timestamp");
  const char* p = v.bytes.data();
  int64_t sec = 0;
  uint32_t nsec = 0;
  switch (v.bytes.size()) {
    case 4:
      sec = load32(p);
      break;
    case 8: {
      uint64_t packed = load64(p);
      // These 30 bits can hold up to 1073741823, more than a second's worth, hence the check after
      // the switch.
      nsec = uint32_t(packed >> 34);
      sec = int64_t(packed & 0x3FFFFFFFFULL);
      break;
    }
    case 12:
      nsec = load32(p);
      sec = static_cast<int64_t>(load64(p + 4));
      break;
    default:
      return fail("msgpack: invalid timestamp length");
  }
  if (nsec >= 1000000000) return fail("msgpack: invalid timestamp nanoseconds");
  // The clock counts nanoseconds in 64 bits (about 292 years either side of 1970).
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit is 9223372035 seconds; the one second taken off leaves room to add the nanoseconds
  // below without overflow.
  if (sec > kMaxSeconds || sec < -kMaxSeconds) return fail("msgpack: timestamp out of range");
  return Time(duration_cast<Time::duration>(seconds(sec) + nanoseconds(nsec)));
}

void write_json(Writer& w, const json::Value& v) {
  // The order of the number tests matters: an unsigned number also counts as an integer, and
  // 18446744073709551615 does not fit the int64 branch.
  if (v.is_null()) w.nil();
  else if (v.is_boolean()) w.boolean(v.get<bool>());
  else if (v.is_number_unsigned()) w.uint64(v.get<uint64_t>());
  else if (v.is_number_integer()) w.int64(v.get<int64_t>());
  else if (v.is_number_float()) w.float64(v.get<double>());
  else if (v.is_string()) w.str(v.get_ref<const std::string&>());
  else if (v.is_array()) {
    w.array_header(static_cast<uint32_t>(v.size()));
    for (const auto& e : v) write_json(w, e);
  } else if (v.is_object()) {
    w.map_header(static_cast<uint32_t>(v.size()));
    for (const auto& [k, e] : v.items()) {
      w.str(k);
      write_json(w, e);
    }
  } else {
    w.nil();  // binary JSON values do not occur in the agent's records
  }
}

// Builds out in place, so after a failure it may hold part of the document. Strings, binary and
// extension data all become JSON strings; the extension type is lost.
Status read_json(const Value& v, json::Value& out) {
  switch (v.kind) {
    case Value::Kind::kNil: out = nullptr; return {};
    case Value::Kind::kBool: out = v.boolean; return {};
    case Value::Kind::kInt: out = v.int_value; return {};
    case Value::Kind::kUint: out = v.uint_value; return {};
    case Value::Kind::kFloat: out = v.float_value; return {};
    case Value::Kind::kStr:
    case Value::Kind::kBin:
    case Value::Kind::kExt: out = v.bytes; return {};
    case Value::Kind::kArray: {
      // Set before the loop so that an empty array becomes [] and not null; maps do the same with
      // {}.
      out = json::Value::array();
      for (const auto& e : v.items) {
        json::Value item;
        TRY(read_json(e, item));
        out.push_back(std::move(item));
      }
      return {};
    }
    case Value::Kind::kMap: {
      out = json::Value::object();
      for (const auto& [k, e] : v.entries) {
        if (k.kind != Value::Kind::kStr) return fail(decode_error(k, "string key", "json"));
        json::Value item;
        TRY(read_json(e, item));
        // With duplicate keys the last entry wins here, while Value::find returns the first.
        out[k.bytes] = std::move(item);
      }
      return {};
    }
  }
  return {};
}

}  // namespace base::msgpack
