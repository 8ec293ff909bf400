// The records written with their byte field apart, and their decoding with
// one copy, against the general MessagePack codec.
#include <gtest/gtest.h>

#include <functional>

#include "agentcore/connection/types.h"
#include "vmcontrol/connection/records.h"
#include "vmcontrol/connection/request.h"

namespace vmcontrol::connection {

using agentcore::connection::AgentCodec;
using agentcore::connection::chunkClose;
using agentcore::connection::chunkData;
using agentcore::connection::chunkError;
using agentcore::connection::DecodeStreamChunk;
using agentcore::connection::EncodeChunkRecord;
using agentcore::connection::StreamChunk;

namespace {

using base::msgpack::Value;

// The kind and the member are set together, because the kind tells which member holds the value.
Value boolean(bool b) {
  Value v;
  v.kind = Value::Kind::kBool;
  v.boolean = b;
  return v;
}

// Takes a list of pairs rather than a record, so a document can repeat a key, choose the key
// order, leave fields out or give one the wrong type.
std::string doc(std::vector<std::pair<Value, Value>> entries) { return base::msgpack::encode(Value::map(entries)); }

TEST(WireRecords, WrittenAsTheRecordIs) {
  NamespacedType type{"fs", "read"};
  // The lengths sit on both sides of each change of MessagePack byte header: up to 255 the length
  // takes one byte, from 256 to 65535 two, and from 65536 four. A header chosen wrongly shows as a
  // difference in the joined bytes.
  for (size_t size : {size_t{0}, size_t{31}, size_t{255}, size_t{256}, size_t{65535}, size_t{65536}, size_t{1} << 20}) {
    std::string payload(size, 'p');
    // 7 fits the single-byte integer form, while 70000 and UINT32_MAX are above 65535 and need the
    // five-byte one.
    for (uint32_t id : {uint32_t{7}, uint32_t{70000}, UINT32_MAX}) {
      EXPECT_EQ(EncodeReplyRecord(id, payload, true).joined(),
                base::msgpack::encode(Reply{id, base::as_bytes(payload), true, nullptr}))
          << size;
      EXPECT_EQ(EncodeChunkRecord(id, payload, chunkData).joined(),
                base::msgpack::encode(StreamChunk{id, base::as_bytes(payload), chunkData}))
          << size;
      Request r;
      r.ID = id;
      r.Type = type;
      r.Payload = base::as_bytes(payload);
      EXPECT_EQ(EncodeRequestRecord(id, type, payload).joined(), base::msgpack::encode(r)) << size;
    }
  }
  // nullopt is not the empty payload of the size 0 round: the chunk has no content at all, and
  // must still match what the general codec writes for that.
  EXPECT_EQ(EncodeChunkRecord(2, std::nullopt, chunkClose).joined(),
            base::msgpack::encode(StreamChunk{2, std::nullopt, chunkClose}));
}

// Decodes every document with both decoders from the same starting record
// and compares the records (as encoded) or the error texts.
template <class T>
void decode_alike(const std::vector<std::string>& docs, const T& start,
                  const std::function<base::Status(std::string_view, T&)>& fast) {
  for (size_t i = 0; i < docs.size(); ++i) {
    // Both copies begin with the same non-default values, so a field that one decoder clears and
    // the other leaves alone makes the two encodings differ.
    T a = start, b = start;
    auto got = fast(docs[i], a);
    auto want = base::msgpack::decode(docs[i], b);
    // This has to be fatal: the lines below choose by the general decoder's result alone, and
    // would ask a successful result for its error if the two disagreed. It ends only this call, so
    // later calls in the same test still run.
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << "document " << i;
    if (want) EXPECT_EQ(base::msgpack::encode(a), base::msgpack::encode(b)) << "document " << i;
    else EXPECT_EQ(got.error().text(), want.error().text()) << "document " << i;
  }
}

TEST(WireRecords, DecodedAsTheGeneralDecoderDoes) {
  std::string reply = base::msgpack::encode(Reply{9, base::as_bytes("xy"), true, nullptr});
  // The integers -1 and 1 << 40 both lie outside the 32-bit range of the ID, one on each side. The
  // start values 5 and "before" show what a nil or a missing key does to a field.
  decode_alike<Reply>(
      {
          reply,
          reply.substr(0, reply.size() - 1),  // truncated
          std::string("\x83\xa3rid\xce\x00\x00\x00\x09\xa7payload\xc4\x01x\xa7isError\xc2"),  // wide integer
          doc({{Value::str("isError"), boolean(true)},
               {Value::str("extra"), Value::integer(5)},
               {Value::str("payload"), Value::str("as text")},
               {Value::str("rid"), Value::unsigned_integer(3)}}),
          doc({{Value::str("rid"), Value::nil()}, {Value::str("payload"), Value::nil()}}),  // nil leaves fields
          doc({{Value::str("rid"), Value::integer(-1)}}),
          doc({{Value::str("rid"), Value::unsigned_integer(uint64_t{1} << 40)}}),
          doc({{Value::str("payload"), Value::array({Value::integer(1)})}}),
          doc({{Value::str("rid"), Value::unsigned_integer(1)}, {Value::str("rid"), Value::unsigned_integer(2)}}),
          doc({}),
          base::msgpack::encode(int64_t{4}),
      },
      Reply{5, base::as_bytes("before"), false, nullptr}, DecodeReply);

  // The start already has content and the error status, so leftovers of either would show after
  // the close chunk is decoded.
  decode_alike<StreamChunk>(
      {
          base::msgpack::encode(StreamChunk{4, base::as_bytes("data"), chunkData}),
          base::msgpack::encode(StreamChunk{4, std::nullopt, chunkClose}),  // nil content resets it
          doc({{Value::str("s"), Value::unsigned_integer(300)}}),
          doc({{Value::str("i"), Value::str("4")}}),
          doc({{Value::str("c"), Value::ext(1, "e")}}),
      },
      StreamChunk{1, base::as_bytes("old"), chunkError}, DecodeStreamChunk);

  Request start;
  start.ID = 2;
  start.Type = {"a", "b"};
  start.Payload = base::as_bytes("old");
  Request canonical = start;
  // The second part has a colon of its own, so both decoders must agree on which colon divides the
  // type.
  canonical.Type = {"fs", "list:all"};
  // The two "no colon" documents differ only in key order, so the bad type is met once before the
  // ID and once after it. For a document that fails, the error texts are compared but not the
  // half-filled records.
  decode_alike<Request>(
      {
          base::msgpack::encode(canonical),
          doc({{Value::str("type"), Value::str("no colon")}, {Value::str("id"), Value::unsigned_integer(8)}}),
          doc({{Value::str("id"), Value::unsigned_integer(8)}, {Value::str("type"), Value::str("no colon")}}),
          doc({{Value::str("type"), Value::bin("x:y")}, {Value::str("payload"), Value::str("p")}}),
          doc({{Value::str("type"), Value::nil()}}),
      },
      start, DecodeRequest);
}

TEST(WireRecords, BytePayloadsDecodedAsTheGeneralDecoderDoes) {
  // The third document announces five bytes and holds three. Its literal is split because a, b and
  // c are hex digits and would otherwise be read as part of the \x05 escape.
  for (std::string d : {base::msgpack::encode(base::Bytes(300, 7)), base::msgpack::encode(std::string("text")),
                        std::string("\xc4\x05" "abc"), base::msgpack::encode(base::msgpack::Value::nil()),
                        base::msgpack::encode(int64_t{1})}) {
    base::Bytes a = base::as_bytes("start"), b = a;
    auto got = AgentCodec().Decode(base::as_bytes(d), a);
    auto want = base::msgpack::decode(d, b);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << base::hex_encode(d);
    if (want) EXPECT_EQ(a, b);
    else EXPECT_EQ(got.error().text(), want.error().text());
  }
}

}  // namespace
}  // namespace vmcontrol::connection
