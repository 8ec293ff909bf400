#include "vmcontrol/connection/types.h"

#include <fmt/format.h>

namespace vmcontrol::connection {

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

base::Error AsError(const VMError& e) {
  auto detail = std::make_shared<VMErrorDetail>();
  detail->error = e;
  return base::Error(e.Error(), e.Code).with_detail(std::move(detail));
}

const VMError* AsVMError(const base::Error& err) {
  const auto* d = err.own<VMErrorDetail>();
  return d ? &d->error : nullptr;
}

void msgpack_encode(base::msgpack::Writer& w, const ByteString& b) { w.ext(kByteStringExt, base::as_text(b.Bytes())); }

base::Status msgpack_decode(const base::msgpack::Value& v, ByteString& b) {
  if (v.is_nil()) return {};
  if (v.kind != base::msgpack::Value::Kind::kExt || v.ext_type != kByteStringExt)
    return base::fail(fmt::format("unsupported format for ByteString conversion: expected ByteString; got {}",
                                  base::msgpack::kind_name(v)));
  b = ByteString(base::as_bytes(v.bytes));
  return {};
}

base::Result<base::Bytes> ExtractBytes(const base::msgpack::Value& v) {
  using Kind = base::msgpack::Value::Kind;
  if (v.is_nil()) return base::Bytes{};
  if (v.kind == Kind::kBin || (v.kind == Kind::kExt && v.ext_type == kByteStringExt)) return base::as_bytes(v.bytes);
  return base::fail(
      fmt::format("could not extract bytes: expected []byte or ByteString; got {}", base::msgpack::kind_name(v)));
}

const Codec& AgentCodec() {
  static const Codec codec;
  return codec;
}

}  // namespace vmcontrol::connection
