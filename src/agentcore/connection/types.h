// The agent's wire records below requests: errors, byte strings and stream
// chunks, all written with the agent's MessagePack codec.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agentcore/util/errors.h"
#include "base/channel.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/msgpack.h"

namespace agentcore::connection {

// The agent's error on the wire; also an error value (AsError).
struct VMError {
  std::string Code;                // "code": "unknown" when the error had none
  std::string Message;             // "message": the error's full text
  std::shared_ptr<VMError> Cause;  // "cause": nil ends the chain
  base::msgpack::Value Data;       // "data": the agent always writes nil

  // "[<code>] <message>".
  std::string Error() const { return "[" + Code + "] " + Message; }
};
ZR_JSON_FIELDS(VMError, ZR_FIELD(Code, "code"), ZR_FIELD(Message, "message"), ZR_FIELD(Cause, "cause"),
               ZR_FIELD(Data, "data"))

// Carried by the base::Error that stands for a VMError (it answers
// ErrorCode, not Cause).
struct VMErrorDetail : util::CodedDetail {
  VMError error;
};
// The error value of a VMError: its text "[code] message", its code; it
// answers no Cause.
base::Error AsError(const VMError& e);
// The VMError that err itself stands for, else nullptr.
const VMError* AsVMError(const base::Error& err);
// The wire form of an error: a VMError is returned unchanged; any other
// error becomes {its own code or "unknown", its text, ToVMError of its
// Cause}. No error gives nullptr.
std::shared_ptr<VMError> ToVMError(const base::Error* err);

// Raw bytes written as MessagePack extension type 1.
class ByteString {
 public:
  ByteString() = default;
  explicit ByteString(base::Bytes data) : data_(std::move(data)) {}
  const base::Bytes& Bytes() const { return data_; }

 private:
  base::Bytes data_;
};
inline constexpr int8_t kByteStringExt = 1;
void msgpack_encode(base::msgpack::Writer& w, const ByteString& b);
// Accepts extension type 1 only.
base::Status msgpack_decode(const base::msgpack::Value& v, ByteString& b);

// The bytes of a decoded byte field: nil gives none; bin and extension type
// 1 give their bytes; anything else fails with "could not extract bytes:
// expected []byte or ByteString; got <kind>".
base::Result<base::Bytes> ExtractBytes(const base::msgpack::Value& v);

// The outcome of one write: empty on success.
using Outcome = std::optional<base::Error>;
// Acknowledgement queues receive one outcome per message and need room for
// it: the connection never waits for a receiver.
using AckQueue = std::shared_ptr<base::Channel<Outcome>>;

// Stream directions.
using StreamDirection = uint8_t;
inline constexpr StreamDirection StreamBidirectional = 0;  // the agent writes and reads
inline constexpr StreamDirection StreamReadOnly = 1;       // the agent only reads
inline constexpr StreamDirection StreamWriteOnly = 2;      // the agent only writes

// Status bits of a chunk.
inline constexpr uint8_t chunkData = 1;
inline constexpr uint8_t chunkError = 2;
inline constexpr uint8_t chunkClose = 4;
inline constexpr uint8_t chunkOpen = 8;  // a value, not a bit

struct StreamChunk {
  uint32_t StreamID = 0;                 // "i"
  std::optional<base::Bytes> Content;    // "c": nil when absent
  uint8_t Status = 0;                    // "s"
};
ZR_JSON_FIELDS(StreamChunk, ZR_FIELD(StreamID, "i"), ZR_FIELD(Content, "c"), ZR_FIELD(Status, "s"))

// An encoded record whose one large byte field (a payload, a chunk's
// content) is kept apart, so that it is never copied into the record: the
// record is head + bulk + tail, the bytes msgpack::encode gives.
struct EncodedRecord {
  std::string head;
  std::string bulk;
  std::string tail;

  EncodedRecord() = default;
  explicit EncodedRecord(std::string whole) : head(std::move(whole)) {}
  size_t size() const { return head.size() + bulk.size() + tail.size(); }
  std::string joined() const { return head + bulk + tail; }
};
// A chunk of stream id; no content is written as nil.
EncodedRecord EncodeChunkRecord(uint32_t stream_id, std::optional<std::string> content, uint8_t status);

// Decoding the records from the wire: the results and errors of
// msgpack::decode, with the byte field copied once.
base::Status DecodeStreamChunk(std::string_view data, StreamChunk& out);

namespace detail {
// One entry of a map whose values are all scalars.
struct FlatEntry {
  enum class Kind : uint8_t { kNil, kBool, kUint, kStr, kBin, kOther };
  std::string_view key;
  Kind kind = Kind::kNil;
  bool boolean = false;
  uint64_t number = 0;
  std::string_view bytes;  // kStr, kBin
};
// Reads a map of distinct text keys whose values are nil, bools,
// non-negative integers, texts or bins into entries; false for anything
// else (the general decoder then reads it).
bool ScanFlatMap(std::string_view data, std::vector<FlatEntry>& entries);
const FlatEntry* FindEntry(const std::vector<FlatEntry>& entries, std::string_view key);
inline bool IsText(const FlatEntry* e) { return e->kind == FlatEntry::Kind::kStr || e->kind == FlatEntry::Kind::kBin; }
// A field of the fast path: absent, or of the one form it takes.
template <class T>
bool UintField(const FlatEntry* e, uint64_t max, T& out) {
  if (!e) return true;
  if (e->kind != FlatEntry::Kind::kUint || e->number > max) return false;
  out = static_cast<T>(e->number);
  return true;
}
}  // namespace detail

// The agent's MessagePack handle: one configuration for every transport.
struct Codec {
  template <class T>
  std::string Encode(const T& v) const {
    return base::msgpack::encode(v);
  }
  template <class T>
  base::Status Decode(std::string_view data, T& out) const {
    return base::msgpack::decode(data, out);
  }
  template <class T>
  base::Status Decode(const base::Bytes& data, T& out) const {
    if constexpr (std::is_same_v<T, base::Bytes>) {
      // A byte payload is copied straight out of its bin.
      if (decode_bin(base::as_text(data), out)) return {};
    }
    return base::msgpack::decode(base::as_text(data), out);
  }

 private:
  static bool decode_bin(std::string_view data, base::Bytes& out);
};
const Codec& AgentCodec();

}  // namespace agentcore::connection
