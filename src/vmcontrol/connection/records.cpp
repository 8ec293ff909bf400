#include "vmcontrol/connection/records.h"

#include <fmt/format.h>

namespace vmcontrol::connection {

using agentcore::connection::EncodedRecord;

base::Result<NamespacedType> NamespacedType::Parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return base::fail(fmt::format("invalid namespaced type '{}': no colon found", text));
  return NamespacedType{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

void msgpack_encode(base::msgpack::Writer& w, const NamespacedType& t) { w.str(t.String()); }

base::Status msgpack_decode(const base::msgpack::Value& v, NamespacedType& t) {
  if (v.is_nil()) return {};
  if (v.kind != base::msgpack::Value::Kind::kStr && v.kind != base::msgpack::Value::Kind::kBin)
    return base::fail(base::msgpack::decode_error(v, "string", "type"));
  TRY_ASSIGN(t, NamespacedType::Parse(v.bytes));
  return {};
}

base::json::Value json_encode(const NamespacedType& t) { return base::json::Value(t.String()); }

base::Status json_decode(const base::json::Value& v, NamespacedType& t) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(base::json::type_error(v, "string", "type"));
  TRY_ASSIGN(t, NamespacedType::Parse(v.get_ref<const std::string&>()));
  return {};
}

EncodedRecord EncodeReplyRecord(uint32_t id, std::string payload, bool is_error) {
  EncodedRecord r;
  base::msgpack::Writer head, tail;
  head.map_header(3);
  head.str("rid");
  head.uint64(id);
  head.str("payload");
  head.bin_header(static_cast<uint32_t>(payload.size()));
  tail.str("isError");
  tail.boolean(is_error);
  r.head = head.take();
  r.bulk = std::move(payload);
  r.tail = tail.take();
  return r;
}

base::Status DecodeReply(std::string_view data, Reply& out) {
  using agentcore::connection::detail::FlatEntry;
  std::vector<FlatEntry> entries;
  if (agentcore::connection::detail::ScanFlatMap(data, entries)) {
    const auto* rid = agentcore::connection::detail::FindEntry(entries, "rid");
    const auto* payload = agentcore::connection::detail::FindEntry(entries, "payload");
    const auto* is_error = agentcore::connection::detail::FindEntry(entries, "isError");
    uint32_t request_id = out.RequestID;
    if (agentcore::connection::detail::UintField(rid, UINT32_MAX, request_id) &&
        (!payload || agentcore::connection::detail::IsText(payload)) &&
        (!is_error || is_error->kind == FlatEntry::Kind::kBool)) {
      out.RequestID = request_id;
      if (payload) out.Payload = base::as_bytes(payload->bytes);
      if (is_error) out.IsError = is_error->boolean;
      return {};
    }
  }
  return base::msgpack::decode(data, out);
}

}  // namespace vmcontrol::connection
