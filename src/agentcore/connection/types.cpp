/*
 * Converts the agent's errors, byte strings and stream chunks to and from their wire forms. Errors
 * travel as VMError records: AsError hides one inside a base::Error and ToVMError gets it back, or
 * builds one from any other error and its causes. Incoming chunks first go through a small scanner
 * for flat maps, which yields views into the input. Whatever the scanner or the field checks
 * refuse goes to the general MessagePack decoder, so the quick path may give up on any input
 * without losing it.
 */
#include "agentcore/connection/types.h"

#include <fmt/format.h>

#include "agentcore/util/errors.h"

namespace agentcore::connection {

// The detail keeps a full copy of e, so Cause and Data survive although the new error shows only
// text and code.
base::Error AsError(const VMError& e) {
  auto detail = std::make_shared<VMErrorDetail>();
  detail->error = e;
  return base::Error(e.Error(), e.Code).with_detail(std::move(detail));
}

// The pointer refers into the detail that err holds, so it must not be used after err is gone.
// ToVMError copies the record for this reason.
const VMError* AsVMError(const base::Error& err) {
  const auto* d = err.own<VMErrorDetail>();
  return d ? &d->error : nullptr;
}

// Recursion follows the causes until there is none, or until one stands for a VMError, which is
// copied with its own Cause chain. Taking that record back instead of the text avoids doubling the
// code: {"x", "m"} has the text "[x] m", which as a new Message would print as "[x] [x] m".
std::shared_ptr<VMError> ToVMError(const base::Error* err) {
  if (!err) return nullptr;
  if (const VMError* vm = AsVMError(*err)) return std::make_shared<VMError>(*vm);
  auto out = std::make_shared<VMError>();
  out->Code = util::ErrorCode(*err);
  out->Message = err->text();
  out->Cause = ToVMError(util::CauseOpt(*err));
  return out;
}

void msgpack_encode(base::msgpack::Writer& w, const ByteString& b) { w.ext(kByteStringExt, base::as_text(b.Bytes())); }

base::Status msgpack_decode(const base::msgpack::Value& v, ByteString& b) {
  // Nil counts as success and leaves b as it was; it does not clear it.
  if (v.is_nil()) return {};
  if (v.kind != base::msgpack::Value::Kind::kExt || v.ext_type != kByteStringExt)
    return base::fail(fmt::format("unsupported format for ByteString conversion: expected ByteString; got {}",
                                  base::msgpack::kind_name(v)));
  b = ByteString(base::as_bytes(v.bytes));
  return {};
}

base::Result<base::Bytes> ExtractBytes(const base::msgpack::Value& v) {
  using Kind = base::msgpack::Value::Kind;
  // Nil and a bin of length zero both come out as empty bytes, so callers can't tell them apart.
  if (v.is_nil()) return base::Bytes{};
  if (v.kind == Kind::kBin || (v.kind == Kind::kExt && v.ext_type == kByteStringExt)) return base::as_bytes(v.bytes);
  return base::fail(
      fmt::format("could not extract bytes: expected []byte or ByteString; got {}", base::msgpack::kind_name(v)));
}

namespace detail {
namespace {

// Reading position in the input. pos never passes d.size(), because be and bytes check before they
// move; callers of byte must call has(1) themselves.
struct Cursor {
  std::string_view d;
  size_t pos = 0;

  // Written as a subtraction because n may be a length taken from the input, and pos + n could
  // wrap around.
  bool has(size_t n) const { return d.size() - pos >= n; }
  uint8_t byte() { return static_cast<uint8_t>(d[pos++]); }
  bool be(size_t n, uint64_t& v) {
    if (!has(n)) return false;
    v = 0;
    // MessagePack numbers are big-endian: the bytes 01 02 give 1 << 8 | 2 = 258.
    for (size_t i = 0; i < n; ++i) v = (v << 8) | byte();
    return true;
  }
  bool bytes(uint64_t n, std::string_view& out) {
    if (!has(n)) return false;
    out = d.substr(pos, n);
    pos += n;
    return true;
  }
};

// The length of a str (true in is_str) or bin header at the cursor.
bool read_text_header(Cursor& c, uint8_t b, uint64_t& n, bool& is_str) {
  is_str = true;
  // Short strings carry their length in the low five bits: 0xa5 is a string of 5 bytes.
  if ((b & 0xE0) == 0xA0) {
    n = b & 0x1F;
    return true;
  }
  switch (b) {
    case 0xd9: return c.be(1, n);
    case 0xda: return c.be(2, n);
    case 0xdb: return c.be(4, n);
  }
  is_str = false;
  switch (b) {
    case 0xc4: return c.be(1, n);
    case 0xc5: return c.be(2, n);
    case 0xc6: return c.be(4, n);
  }
  return false;
}

// Reads one value into e. Signed integers, floats, extensions and nested containers match no case
// and give false.
bool read_scalar(Cursor& c, FlatEntry& e) {
  using Kind = FlatEntry::Kind;
  if (!c.has(1)) return false;
  uint8_t b = c.byte();
  if (b <= 0x7f) {
    e.kind = Kind::kUint;
    e.number = b;
    return true;
  }
  switch (b) {
    case 0xc0: e.kind = Kind::kNil; return true;
    case 0xc2: case 0xc3: e.kind = Kind::kBool; e.boolean = b == 0xc3; return true;
    case 0xcc: e.kind = Kind::kUint; return c.be(1, e.number);
    case 0xcd: e.kind = Kind::kUint; return c.be(2, e.number);
    case 0xce: e.kind = Kind::kUint; return c.be(4, e.number);
    case 0xcf: e.kind = Kind::kUint; return c.be(8, e.number);
  }
  uint64_t n = 0;
  bool is_str = false;
  if (!read_text_header(c, b, n, is_str)) return false;
  e.kind = is_str ? Kind::kStr : Kind::kBin;
  return c.bytes(n, e.bytes);
}

}  // namespace

// Keys and byte values in entries are views into data, which must outlive them. After a false
// return entries may be partly filled and must not be used.
bool ScanFlatMap(std::string_view data, std::vector<FlatEntry>& entries) {
  Cursor c{data};
  if (!c.has(1)) return false;
  uint8_t b = c.byte();
  uint64_t n = 0;
  // A small map has its count in the low four bits: 0x83 announces 3 entries.
  if ((b & 0xF0) == 0x80) n = b & 0x0F;
  else if (b == 0xde) { if (!c.be(2, n)) return false; }
  else if (b == 0xdf) { if (!c.be(4, n)) return false; }
  else return false;
  if (n > 16) return false;  // the records have three fields
  entries.clear();
  for (uint64_t i = 0; i < n; ++i) {
    FlatEntry e;
    uint64_t len = 0;
    bool is_str = false;
    if (!c.has(1) || !read_text_header(c, c.byte(), len, is_str) || !is_str || !c.bytes(len, e.key)) return false;
    // e is not yet in entries here, so a hit means that the key occurred before. Duplicates are
    // left to the general decoder.
    if (!read_scalar(c, e) || FindEntry(entries, e.key)) return false;
    entries.push_back(e);
  }
  return true;
}

const FlatEntry* FindEntry(const std::vector<FlatEntry>& entries, std::string_view key) {
  for (const auto& e : entries)
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace detail

// The three parts form one map only when sent in order: head ends with the bin header that
// announces bulk, and tail holds the last of the three pairs counted in head.
EncodedRecord EncodeChunkRecord(uint32_t stream_id, std::optional<std::string> content, uint8_t status) {
  EncodedRecord r;
  base::msgpack::Writer head, tail;
  head.map_header(3);
  head.str("i");
  head.uint64(stream_id);
  head.str("c");
  if (content) {
    // The size has to be read before the content is moved out on the next line.
    head.bin_header(static_cast<uint32_t>(content->size()));
    r.bulk = std::move(*content);
  } else {
    head.nil();
  }
  tail.str("s");
  tail.uint64(status);
  r.head = head.take();
  r.tail = tail.take();
  return r;
}

base::Status DecodeStreamChunk(std::string_view data, StreamChunk& out) {
  using detail::FlatEntry;
  std::vector<FlatEntry> entries;
  if (detail::ScanFlatMap(data, entries)) {
    const auto* id = detail::FindEntry(entries, "i");
    const auto* content = detail::FindEntry(entries, "c");
    const auto* status = detail::FindEntry(entries, "s");
    // Starting from the current values makes an absent field keep what out already had.
    uint32_t sid = out.StreamID;
    uint8_t st = out.Status;
    if (detail::UintField(id, UINT32_MAX, sid) && detail::UintField(status, 0xFF, st) &&
        (!content || content->kind == FlatEntry::Kind::kNil || detail::IsText(content))) {
      // out is changed only after all three fields have passed, so the general decoder gets it
      // untouched otherwise. A status of 256, for example, exceeds 0xFF and takes that way.
      out.StreamID = sid;
      out.Status = st;
      if (content && content->kind == FlatEntry::Kind::kNil) {
        out.Content.reset();
      } else if (content) {
        out.Content = base::as_bytes(content->bytes);
      }
      return {};
    }
  }
  return base::msgpack::decode(data, out);
}

// On false out is unchanged, and Decode goes on to the general decoder.
bool Codec::decode_bin(std::string_view data, base::Bytes& out) {
  detail::Cursor c{data};
  uint64_t n = 0;
  bool is_str = false;
  std::string_view bytes;
  if (!c.has(1) || !detail::read_text_header(c, c.byte(), n, is_str) || !c.bytes(n, bytes)) return false;
  out = base::as_bytes(bytes);
  return true;
}

const Codec& AgentCodec() {
  static const Codec codec;
  return codec;
}

}  // namespace agentcore::connection
