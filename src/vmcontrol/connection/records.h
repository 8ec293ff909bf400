// The agent's request and reply records on the wire, written with the
// agent's MessagePack codec like the records below them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentcore/connection/types.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/msgpack.h"

namespace vmcontrol::connection {

class Zorurudion;

// The kind of a request: one text on the wire, "<namespace>:<target>",
// split at the first colon.
struct NamespacedType {
  std::string Namespace;
  std::string Target;

  std::string String() const { return Namespace + ":" + Target; }
  // Fails with "invalid namespaced type '<text>': no colon found".
  static base::Result<NamespacedType> Parse(std::string_view text);
  bool operator==(const NamespacedType&) const = default;
  auto operator<=>(const NamespacedType&) const = default;
};
void msgpack_encode(base::msgpack::Writer& w, const NamespacedType& t);
base::Status msgpack_decode(const base::msgpack::Value& v, NamespacedType& t);
base::json::Value json_encode(const NamespacedType& t);
base::Status json_decode(const base::json::Value& v, NamespacedType& t);

struct Reply {
  uint32_t RequestID = 0;  // "rid"
  base::Bytes Payload;     // "payload": the result, or a VMError when IsError
  bool IsError = false;    // "isError"
  std::shared_ptr<Zorurudion> conn;  // not written

  // When IsError, the peer's VMError as the error (also when it decoded);
  // a decode failure reads "failed to decode error reply for request <id>: ...".
  // Otherwise decodes Payload into target ("failed to decode reply for request <id>: ...").
  template <class T>
  base::Status ExtractPayload(T& target) const;
};
ZR_JSON_FIELDS(Reply, ZR_FIELD(RequestID, "rid"), ZR_FIELD(Payload, "payload"), ZR_FIELD(IsError, "isError"))

// What a queue of replies to an agent-initiated request carries.
struct ReplyOrError {
  std::shared_ptr<Reply> reply;
  std::optional<base::Error> error;
};
// Reply queues must have room for one value: the connection never waits
// for a receiver (a value that finds no room and no waiting receiver is
// dropped).
using ReplyQueue = std::shared_ptr<base::Channel<ReplyOrError>>;

// The reply to request id with its payload (an encoded document).
agentcore::connection::EncodedRecord EncodeReplyRecord(uint32_t id, std::string payload, bool is_error);
// The results and errors of msgpack::decode, with the payload copied once.
base::Status DecodeReply(std::string_view data, Reply& out);

template <class T>
base::Status Reply::ExtractPayload(T& target) const {
  if (IsError) {
    agentcore::connection::VMError e;
    auto st = agentcore::connection::AgentCodec().Decode(Payload, e);
    if (!st)
      return base::fail(base::Error::wrapped_as(
          "failed to decode error reply for request " + std::to_string(RequestID) + ": " + st.error().text(),
          st.error()));
    return base::fail(agentcore::connection::AsError(e));
  }
  auto st = agentcore::connection::AgentCodec().Decode(Payload, target);
  if (!st)
    return base::fail(base::Error::wrapped_as(
        "failed to decode reply for request " + std::to_string(RequestID) + ": " + st.error().text(), st.error()));
  return {};
}

}  // namespace vmcontrol::connection
