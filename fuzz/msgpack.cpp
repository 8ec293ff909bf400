// The MessagePack decoder through the agent's wire records: a request and
// its payload, a stream chunk, a reply and the error inside it, and the
// sealed envelope around every frame.
#include <string>

#include "agentcore/connection/types.h"
#include "base/msgpack.h"
#include "fuzz_input.h"
#include "vmcontrol/connection/records.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/connection/secureconn/handshake.h"

namespace conn = vmcontrol::connection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  auto value = base::msgpack::parse(text);
  if (!value) return 0;
  (void)base::msgpack::encode(*value);
  (void)base::msgpack::time_from_ext(*value);

  conn::Request request;
  if (base::msgpack::decode(text, request)) {
    // A service decodes the payload as its own record; any document will do.
    base::msgpack::Value payload;
    (void)agentcore::connection::AgentCodec().Decode(request.Payload, payload);
    (void)request.Type.String();
  }
  agentcore::connection::StreamChunk chunk;
  if (base::msgpack::decode(text, chunk)) (void)base::msgpack::encode(chunk);
  conn::Reply reply;
  if (base::msgpack::decode(text, reply)) {
    base::msgpack::Value result;
    if (auto st = reply.ExtractPayload(result); !st) (void)st.error().text();
  }
  agentcore::connection::VMError error;
  if (base::msgpack::decode(text, error)) (void)agentcore::connection::AsError(error).text();
  conn::secureconn::sealedMessage sealed;
  (void)base::msgpack::decode(text, sealed);
  (void)agentcore::connection::ExtractBytes(*value);
  return 0;
}
