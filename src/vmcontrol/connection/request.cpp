#include "vmcontrol/connection/request.h"

#include "agentcore/util/errors.h"
#include "vmcontrol/util/panic.h"

namespace vmcontrol::connection {

using agentcore::connection::EncodedRecord;
using agentcore::connection::StreamDirection;
using agentcore::connection::StreamMaker;
using agentcore::connection::ToVMError;
using agentcore::connection::WithRequestContext;

namespace {

std::string user_id(const Request& r) {
  auto s = r.conn ? r.conn->GetSession() : nullptr;
  return s && s->User ? s->User->ID : "";
}

}  // namespace

base::Error BadRequestType(const NamespacedType& type) {
  return agentcore::util::CodedErrorf("unhandled-request-type", "unhandled request type: {}", type.String());
}

base::Error BadPayload(const NamespacedType& type, const base::Error&) {
  return agentcore::util::CodedErrorf("bad-payload", "{}: invalid payload", type.String());
}

base::Error ServiceUnavailable(const NamespacedType& type) {
  return agentcore::util::CodedErrorf("service-unavailable", "unavailable service: {}", type.Namespace);
}

base::Error ServiceStartFailed(const NamespacedType& type, const base::Error& err) {
  return agentcore::util::CodedErrorWrapf("service-failed", err, "service {} encountered an error while starting: {}",
                                          type.Namespace, err.text());
}

base::Error PermissionDenied(const NamespacedType& type, agentcore::permissions::Permission missing) {
  return agentcore::util::CodedErrorf("permission-denied", "{}: missing {}: {}", type.String(),
                                      missing.NumSet() > 1 ? "permissions" : "permission", missing.StringSet());
}

base::Error InsufficientRole(const NamespacedType& type, agentcore::permissions::Role needed) {
  return agentcore::util::CodedErrorf("role-insufficient", "{}: insufficient role, need {}", type.String(),
                                      needed.String());
}

base::Error PanicOnRequest(std::string_view reason, std::string_view stack) {
  // The reply reaches the peer: the frames go, their addresses do not.
  return agentcore::util::CodedErrorf("panic-on-request",
                                      "panicked while processing request with reason {}.\nStack trace: {}", reason,
                                      util::StackWithoutAddresses(stack));
}

base::Error RestrictedAction(const NamespacedType& type) {
  return agentcore::util::CodedErrorf("restricted-action", "action is restricted: {}", type.String());
}

base::Error RequestDisabled(const NamespacedType& type) {
  return agentcore::util::CodedErrorf("request-disabled", "request {} disabled by configuration", type.String());
}

base::Error RequestNotStarted(const NamespacedType& type, std::string_view reason) {
  return agentcore::util::CodedErrorf("request-not-started", "{}: cannot start a worker: {}", type.String(), reason);
}

base::Error TooManyRequests(const NamespacedType& type, size_t waiting) {
  return agentcore::util::CodedErrorf("too-many-requests", "{}: {} requests already waiting", type.String(), waiting);
}

base::Context Request::Context() const {
  auto c = conn;
  uint32_t id = ID;
  StreamMaker maker = [c, id](StreamDirection d) { return c->MakeStream(id, d); };
  return WithRequestContext(base::Context::background(), conn->GetSession(), conn->GetMorvaneClients(),
                            std::move(maker));
}

void Request::queue_reply(std::string encoded) const { conn->EnqueReplyPayload(ID, std::move(encoded)); }

void Request::Error(const base::Error& err) const {
  auto vm = ToVMError(&err);
  connection::Reply r;
  r.RequestID = ID;
  r.Payload = base::as_bytes(conn->GetCodecHandle().Encode(vm));
  r.IsError = true;
  r.conn = conn;
  auto st = conn->EnqueueReplyAndWait(std::move(r));
  if (!st)
    agentcore::logger::GetLogger().Error("[{}] Send for error reply to message {} failed: {}", user_id(*this), ID,
                                         st.error().text());
}

bool Request::check_permissions(agentcore::permissions::Permission required) const {
  auto session = conn->GetSession();
  agentcore::permissions::Permission have =
      session && session->User ? session->User->Permissions : agentcore::permissions::PermNone;
  if (have.Has(required)) return true;
  Error(PermissionDenied(Type, required.Mask(~have)));
  return false;
}

void Request::Log(std::string_view message, const base::Error* err) const {
  if (err) {
    agentcore::logger::GetLogger().Error("[failure] {}: {}\n\t{}", Type.String(), message, err->text());
  } else {
    agentcore::logger::GetLogger().Info("[success] {}: {}", Type.String(), message);
  }
}

EncodedRecord EncodeRequestRecord(uint32_t id, const NamespacedType& type, std::string payload) {
  EncodedRecord r;
  base::msgpack::Writer head;
  head.map_header(3);
  head.str("id");
  head.uint64(id);
  head.str("type");
  head.str(type.String());
  head.str("payload");
  head.bin_header(static_cast<uint32_t>(payload.size()));
  r.head = head.take();
  r.bulk = std::move(payload);
  return r;
}

base::Status DecodeRequest(std::string_view data, Request& out) {
  using Kind = agentcore::connection::detail::FlatEntry::Kind;
  std::vector<agentcore::connection::detail::FlatEntry> entries;
  if (agentcore::connection::detail::ScanFlatMap(data, entries)) {
    const auto* id = agentcore::connection::detail::FindEntry(entries, "id");
    const auto* type = agentcore::connection::detail::FindEntry(entries, "type");
    const auto* payload = agentcore::connection::detail::FindEntry(entries, "payload");
    auto text = [](const agentcore::connection::detail::FlatEntry* e) {
      return e->kind == Kind::kStr || e->kind == Kind::kBin;
    };
    if ((!id || (id->kind == Kind::kUint && id->number <= UINT32_MAX)) && (!type || text(type)) &&
        (!payload || text(payload))) {
      std::optional<NamespacedType> parsed;
      if (type) {
        auto t = NamespacedType::Parse(type->bytes);
        if (t) parsed = std::move(*t);
      }
      if (!type || parsed) {
        if (id) out.ID = static_cast<uint32_t>(id->number);
        if (parsed) out.Type = std::move(*parsed);
        if (payload) out.Payload = base::as_bytes(payload->bytes);
        return {};
      }
    }
  }
  return base::msgpack::decode(data, out);
}

}  // namespace vmcontrol::connection
