// Requests and how a service answers them: decode the payload, check the
// caller's permission bits, run the work, reply with the result or with a
// coded error. Also the request-error constructors.
//
// Threading: each request runs on its own thread; nothing here holds a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agentcore/connection/backend.h"
#include "agentcore/connection/context.h"
#include "agentcore/connection/session.h"
#include "agentcore/connection/stream.h"
#include "agentcore/logger/logger.h"
#include "agentcore/permissions/permissions.h"
#include "base/context.h"
#include "base/error.h"
#include "vmcontrol/connection/records.h"
#include "vmcontrol/connection/zorurudion.h"

namespace vmcontrol::connection {

// ---- Request errors (coded errors, "[code]: message") ----

base::Error BadRequestType(const NamespacedType& type);
base::Error BadPayload(const NamespacedType& type, const base::Error& decode_error);
base::Error ServiceUnavailable(const NamespacedType& type);
base::Error ServiceStartFailed(const NamespacedType& type, const base::Error& err);
base::Error PermissionDenied(const NamespacedType& type, agentcore::permissions::Permission missing);
base::Error InsufficientRole(const NamespacedType& type, agentcore::permissions::Role needed);
// The stack goes into the text without its addresses.
base::Error PanicOnRequest(std::string_view reason, std::string_view stack);
base::Error RestrictedAction(const NamespacedType& type);
base::Error RequestDisabled(const NamespacedType& type);
// No thread could be started for the request (reason: the system's text).
base::Error RequestNotStarted(const NamespacedType& type, std::string_view reason);
// Every worker is busy and waiting requests fill the connection's queue.
base::Error TooManyRequests(const NamespacedType& type, size_t waiting);

// ---- Requests ----

struct Request {
  uint32_t ID = 0;                    // "id": chosen by the peer
  NamespacedType Type;                // "type"
  base::Bytes Payload;                // "payload": itself a complete MessagePack document
  std::shared_ptr<Zorurudion> conn;   // not written: set by the transport before dispatch

  void SetConn(std::shared_ptr<Zorurudion> c) { conn = std::move(c); }
  const std::shared_ptr<Zorurudion>& GetConn() const { return conn; }
  std::shared_ptr<const agentcore::connection::Session> Session() const { return conn->GetSession(); }
  agentcore::connection::BackendClientPtr MorvaneClient() const { return conn->GetMorvaneClients(); }
  // The connection's MakeStream with this request's ID.
  base::Result<std::shared_ptr<agentcore::connection::Stream>> MakeStream(
      agentcore::connection::StreamDirection direction) const {
    return conn->MakeStream(ID, direction);
  }
  // A context (no deadline, never cancelled) carrying the session, the
  // backend client and a stream maker for this request.
  base::Context Context() const;

  // Encodes result (base::msgpack::Value{} for nil) and queues the reply
  // without waiting.
  template <class T>
  void Reply(const T& result) const {
    queue_reply(conn->GetCodecHandle().Encode(result));
  }
  // Sends the error reply (ToVMError of err) and waits for the send; a
  // failed send is logged.
  void Error(const base::Error& err) const;

  // Decodes Payload into target; BadPayload on failure.
  template <class T>
  base::Status ExtractPayload(T& target) const {
    auto st = conn->GetCodecHandle().Decode(Payload, target);
    if (!st) return base::fail(BadPayload(Type, st.error()));
    return {};
  }

  // Permission test, payload decode, then the work; answers exactly once.
  // work() returns base::Result<T> (T encoded as the reply) or base::Status
  // (nil on success).
  template <class T, class F>
  void ExtractAndProceed(T& target, agentcore::permissions::Permission required, F&& work) const {
    if (!check_permissions(required)) return;
    if (auto st = ExtractPayload(target); !st) {
      Error(st.error());
      return;
    }
    proceed(std::forward<F>(work));
  }
  // Permission test, then the work.
  template <class F>
  void CheckPermsAndProceed(agentcore::permissions::Permission required, F&& work) const {
    if (!check_permissions(required)) return;
    proceed(std::forward<F>(work));
  }

  // Info "[success] <type>: <message>", or with an error Error
  // "[failure] <type>: <message>\n\t<error>".
  void Log(std::string_view message, const base::Error* err = nullptr) const;

 private:
  void queue_reply(std::string encoded) const;
  // Answers PermissionDenied and returns false when bits are missing.
  bool check_permissions(agentcore::permissions::Permission required) const;
  template <class F>
  void proceed(F&& work) const {
    auto result = work();
    if (!result) {
      Error(result.error());
      return;
    }
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      Reply(base::msgpack::Value::nil());
    } else {
      Reply(*result);
    }
  }
};
ZR_JSON_FIELDS(Request, ZR_FIELD(ID, "id"), ZR_FIELD(Type, "type"), ZR_FIELD(Payload, "payload"))

// A request's record with its payload (an encoded document) kept apart.
agentcore::connection::EncodedRecord EncodeRequestRecord(uint32_t id, const NamespacedType& type, std::string payload);
// The results and errors of msgpack::decode, with the payload copied once.
base::Status DecodeRequest(std::string_view data, Request& out);

}  // namespace vmcontrol::connection
