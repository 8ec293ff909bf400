/*
 * Turns window events into agent requests and sends the answers back as window events. An event is
 * unpacked from JSON and base64, decoded, tied to the bridge and then given to a new worker,
 * queued, or refused. A worker looks up the handler by the request type's namespace and goes on
 * with queued requests until none is left. The worker count and the queue share one lock, which is
 * released before any handler runs or any refusal is sent. The server keeps one window subscribed
 * at a time, and its destructor unsubscribes before it joins the workers.
 */
#include "vmserver/wails_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "agentcore/util/crypto/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "vmcontrol/util/panic.h"
#include "vmserver/backend_client.h"

namespace vmserver {
namespace {

namespace conn = vmcontrol::connection;

// Drops the trailing padding only: "QQ==" becomes "QQ", and an empty string stays empty.
std::string unpadded(std::string encoded) {
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded;
}

// The type names the page's values decode to.
std::string typeName(const base::json::Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "float64";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "[]interface {}";
  return "<nil>";
}

void printDecodeError(const base::Error& err) {
  base::log::print_stdout("Error decoding request: " + err.text() + "\n");
}

}  // namespace

// Checks run from the outside in, so the error names the first thing that is wrong. For
// {"payload":"QQ=="} the result is the single byte 0x41; malformed base64 comes back as the
// decoder's own error.
base::Result<base::Bytes> unpackWailsEvent(const std::string& argument) {
  auto value = base::json::parse(argument);
  if (!value || value->is_null()) return base::fail("event without arguments");
  if (!value->is_object()) return base::fail("event argument is " + typeName(*value) + ", not an object");
  auto payload = value->find("payload");
  if (payload == value->end() || !payload->is_string()) return base::fail("event has no string payload");
  return base::base64_decode(payload->get_ref<const std::string&>());
}

WailsZorurudion::WailsZorurudion(HandlerTable handlers, std::shared_ptr<agentcore::connection::Session> sess,
                                 agentcore::connection::BackendClientPtr mvcli, base::TaskGroup& tasks,
                                 agentcore::connection::ConnLimits limits, agentcore::connection::ThreadStarter start)
    : handlers_(std::move(handlers)),
      sess_(std::move(sess)),
      mvcli_(std::move(mvcli)),
      tasks_(tasks),
      limits_(limits),
      start_(std::move(start)),
      pending_(limits_) {}

std::function<void()> WailsZorurudion::Serve(std::shared_ptr<platform::window::WindowContext> window) {
  // Set before subscribing, because a request may arrive as soon as the listener exists and its
  // reply goes out through ctx_.
  ctx_ = window;
  // The listener holds only a weak pointer. The subscription thus does not keep the bridge alive,
  // and an event that comes after its end is dropped.
  std::weak_ptr<WailsZorurudion> self = shared_from_this();
  return window->EventsOn("wails:request", [self](const std::string& argument) {
    if (auto c = self.lock()) c->onEvent(argument);
  });
}

void WailsZorurudion::onEvent(const std::string& argument) {
  auto bytes = unpackWailsEvent(argument);
  if (!bytes) {
    printDecodeError(bytes.error());
    return;
  }
  auto request = std::make_shared<conn::Request>();
  // Until decoding succeeds there is no request to answer, so a malformed event is only printed
  // and the page gets no reply.
  if (auto st = GetCodecHandle().Decode(*bytes, *request); !st) {
    printDecodeError(st.error());
    return;
  }
  request->SetConn(shared_from_this());
  base::MutexLock lock(mu_);
  // A limit of 0 counts as 1; otherwise each request would be queued with no worker to take it
  // out. With a limit of 4, the fifth request at one time goes to the queue.
  if (workers_ >= std::max<size_t>(limits_.Workers, 1)) {
    if (pending_.HasRoom(*request)) {
      pending_.Push(std::move(*request));
      return;
    }
    lock.unlock();
    request->Error(conn::TooManyRequests(request->Type, limits_.QueuedRequests));
    return;
  }
  // The place is taken under the lock before the thread starts, since the new worker gives it back
  // itself when it ends.
  ++workers_;
  lock.unlock();
  try {
    // The worker's own reference keeps the bridge alive while it runs. The request is shared, not
    // moved, into the lambda, so it can still be answered when the thread fails to start.
    agentcore::connection::StartThread(start_, tasks_,
                                       [self = shared_from_this(), request] { self->work(std::move(*request)); });
  } catch (const std::system_error& e) {
    lock.lock();
    --workers_;
    lock.unlock();
    request->Error(conn::RequestNotStarted(request->Type, e.what()));
  }
}

void WailsZorurudion::work(conn::Request request) {
  for (;;) {
    // handleRequest receives a copy, which leaves this request usable for the answer if the
    // handler panics.
    vmcontrol::util::RecoverOnPanic(
        "handle request", [&] { handleRequest(request); },
        [&](const std::string& reason, const std::string& stack) {
          request.Error(conn::PanicOnRequest(reason, stack));
        });
    // Finding the queue empty and giving up the place happen under one lock. Otherwise a request
    // could be queued in between, counting on a worker that is about to leave.
    base::MutexLock lock(mu_);
    auto next = pending_.Pop();
    if (!next) {
      --workers_;
      return;
    }
    request = std::move(*next);
  }
}

void WailsZorurudion::handleRequest(conn::Request request) {
  auto h = handlers_.find(request.Type.Namespace);
  if (h == handlers_.end() || !h->second) {
    request.Error(conn::ServiceUnavailable(request.Type));
    return;
  }
  h->second->Handle(std::move(request));
}

void WailsZorurudion::emit(int protocol, const std::string& encoded) {
  base::json::Value message = base::json::Value::object();
  message["payload"] = unpadded(base::base64_encode(encoded));
  message["protocol"] = protocol;
  ctx_->EventsEmit("wails:reply", message.dump());
}

void WailsZorurudion::EnqueReply(conn::Reply reply) { (void)EnqueueReplyAndWait(std::move(reply)); }

// The event is emitted on the calling thread before this returns. EnqueReply takes the same path,
// so nothing is buffered here.
base::Status WailsZorurudion::EnqueueReplyAndWait(conn::Reply reply) {
  emit(ProtocolReply, GetCodecHandle().Encode(reply));
  return {};
}

base::Status WailsZorurudion::EnqueueStreamChunkAndWait(agentcore::connection::StreamChunk chunk) {
  emit(ProtocolStreamChunk, GetCodecHandle().Encode(chunk));
  return {};
}

void WailsZorurudion::EnqueueStreamChunkWithAck(agentcore::connection::StreamChunk chunk,
                                                agentcore::connection::AckQueue ack) {
  emit(ProtocolStreamChunk, GetCodecHandle().Encode(chunk));
  // The chunk has already been emitted, so success is reported at once; a null queue means nobody
  // asked.
  if (ack) (void)ack->try_send(agentcore::connection::Outcome{});
}

base::Result<std::shared_ptr<agentcore::connection::Stream>> WailsZorurudion::MakeStream(
    uint32_t id, agentcore::connection::StreamDirection direction) {
  if (direction > agentcore::connection::StreamWriteOnly)
    return base::fail(fmt::format("bad stream direction: {}", direction));
  auto uuid = agentcore::util::crypto::RandomUUID();
  if (!uuid) return base::fail(base::Error::wrap("failed to generate unique ID for stream", uuid.error()));
  auto stream = agentcore::connection::NewStream(*uuid, id, shared_from_this());
  // The page cannot send chunks over the bridge: a reader would wait for
  // good, so every stream's input ends at once.
  stream->GetInput().Close();
  if (direction == agentcore::connection::StreamReadOnly)
    (void)EnqueueStreamChunkAndWait({id, std::nullopt, agentcore::connection::chunkClose});
  (void)EnqueueStreamChunkAndWait({id, base::as_bytes(*uuid), agentcore::connection::chunkOpen});
  return stream;
}

WailsVMServer::WailsVMServer(std::shared_ptr<Services> services, NewBridgeClient newClient,
                             agentcore::connection::ConnLimits limits, agentcore::connection::ThreadStarter start)
    : services_(std::move(services)), newClient_(std::move(newClient)), limits_(limits), start_(std::move(start)) {}

WailsVMServer::~WailsVMServer() {
  // Unsubscribing comes first, so that no new event adds a worker while the group is being joined.
  Close();
  tasks_.join_all();
}

base::Status WailsVMServer::HandoffConn(std::shared_ptr<platform::window::WindowContext> window) {
  // Built before the lock is taken, so Close need not wait for it. A failure leaves the window
  // served so far subscribed.
  auto client = newClient_(services_->Host);
  if (!client) {
    base::log::printf("Failed to create new morvane client: {}", client.error().text());
    return base::fail(base::Error::wrapped_as("Failed to create new morvane client : " + client.error().text(),
                                              client.error()));
  }
  base::MutexLock lock(mu_);
  if (closed_) return base::fail("the local VM server has stopped");
  // The former window stops sending requests here, but its bridge lives on for as long as its
  // workers hold it.
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
  auto sess = std::make_shared<agentcore::connection::Session>();
  sess->ID = "me";
  sess->User = services_->Owner;
  sess->Zoruruded = sess->LastAction = std::chrono::system_clock::now();
  // The bridge gets a copy of the handler table; a service added later reaches only bridges made
  // after it.
  connection_ = std::make_shared<WailsZorurudion>(services_->Handlers, sess, *client, tasks_, limits_, start_);
  stop_ = connection_->Serve(std::move(window));
  return {};
}

// Ends the subscription and refuses later windows without waiting for running requests. A second
// call finds no stop_ and changes nothing.
void WailsVMServer::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
}

NewBridgeClient DefaultBridgeClient() {
  return [](const std::string& host) { return NewMorvaneBackend(host, std::chrono::seconds(120)); };
}

}  // namespace vmserver
