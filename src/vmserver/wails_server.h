// The local VM's server for the window's event bridge: the page in the
// program's own window emits "wails:request" events that carry one agent
// request each (base64 of its MessagePack form, padded); replies and stream
// chunks go back as "wails:reply" events (unpadded base64). There is no
// handshake: every request acts as the owner, so the bridge listens only on
// the window's own context, which hears only the top frame of trusted pages.
//
// Threading: the window delivers events on one thread. Each request runs on
// a worker of the bridge, at most limits.Workers at once; one that comes
// while all are busy waits in a queue of limits.QueuedRequests
// (QueuedBytes), and one that finds the queue full is answered
// "too-many-requests" at once, since the window's event thread must not
// wait. A request whose worker cannot be started is answered
// "request-not-started". The server joins the workers when it goes. One
// lock serialises HandoffConn and Close; it is not held while requests run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentcore/connection/limits.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "platform/window/window_context.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/connection/pending.h"
#include "vmserver/services.h"

namespace vmserver {

inline constexpr int ProtocolReply = 1;
inline constexpr int ProtocolStreamChunk = 2;

// The local VM server the launcher holds.
class VMServer {
 public:
  virtual ~VMServer() = default;
  virtual void AddService(const std::string& name, const ServiceFactory& factory) = 0;
  virtual void Close() = 0;
  virtual std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> GetDriveManager() = 0;
  // window is the context to listen on; the bridge takes no socket.
  virtual base::Status HandoffConn(std::shared_ptr<platform::window::WindowContext> window) = 0;
};

// The bridge: a connection whose replies and chunks are window events.
class WailsZorurudion : public vmcontrol::connection::Zorurudion,
                        public std::enable_shared_from_this<WailsZorurudion> {
 public:
  // Workers start on tasks through start (see ThreadStarter).
  WailsZorurudion(HandlerTable handlers, std::shared_ptr<agentcore::connection::Session> sess,
                  agentcore::connection::BackendClientPtr mvcli, base::TaskGroup& tasks,
                  agentcore::connection::ConnLimits limits = {}, agentcore::connection::ThreadStarter start = {});

  void EnqueReply(vmcontrol::connection::Reply reply) override;
  base::Status EnqueueReplyAndWait(vmcontrol::connection::Reply reply) override;
  base::Status EnqueueStreamChunkAndWait(agentcore::connection::StreamChunk chunk) override;
  void EnqueueStreamChunkWithAck(agentcore::connection::StreamChunk chunk,
                                 agentcore::connection::AckQueue ack) override;
  const agentcore::connection::Codec& GetCodecHandle() override { return agentcore::connection::AgentCodec(); }
  uint64_t GetID() override { return 0; }
  std::shared_ptr<const agentcore::connection::Session> GetSession() override { return sess_; }
  agentcore::connection::BackendClientPtr GetMorvaneClients() override { return mvcli_; }
  std::shared_ptr<const agentcore::connection::UserInfo> GetUser() override { return sess_->User; }
  base::Result<std::shared_ptr<agentcore::connection::Stream>> MakeStream(
      uint32_t id, agentcore::connection::StreamDirection direction) override;

  // Subscribes to "wails:request" on window; returns the removal action.
  std::function<void()> Serve(std::shared_ptr<platform::window::WindowContext> window);

 private:
  void onEvent(const std::string& argument);
  // Runs request, then waiting ones until none is left.
  void work(vmcontrol::connection::Request request);
  void handleRequest(vmcontrol::connection::Request request);
  void emit(int protocol, const std::string& encoded);

  const HandlerTable handlers_;
  const std::shared_ptr<agentcore::connection::Session> sess_;
  const agentcore::connection::BackendClientPtr mvcli_;
  base::TaskGroup& tasks_;
  const agentcore::connection::ConnLimits limits_;
  const agentcore::connection::ThreadStarter start_;
  std::shared_ptr<platform::window::WindowContext> ctx_;  // set once by Serve
  base::Mutex mu_;
  size_t workers_ GUARDED_BY(mu_) = 0;
  vmcontrol::connection::PendingRequests pending_ GUARDED_BY(mu_);
};

// The request bytes of an event's first argument (its JSON text, "null"
// when the page gave none).
base::Result<base::Bytes> unpackWailsEvent(const std::string& argument);

using NewBridgeClient = std::function<base::Result<agentcore::connection::BackendClientPtr>(const std::string& host)>;

class WailsVMServer : public VMServer {
 public:
  // newClient builds the bridge's backend client (a 120 s response-header
  // time-out in the agent); limits and start go to each bridge connection.
  WailsVMServer(std::shared_ptr<Services> services, NewBridgeClient newClient,
                agentcore::connection::ConnLimits limits = {}, agentcore::connection::ThreadStarter start = {});
  ~WailsVMServer() override;

  void AddService(const std::string& name, const ServiceFactory& factory) override {
    services_->AddService(name, factory);
  }
  void Close() override;
  std::shared_ptr<vmcontrol::drives::drivemanager::DriveManager> GetDriveManager() override {
    return services_->DriveManager;
  }
  base::Status HandoffConn(std::shared_ptr<platform::window::WindowContext> window) override;

 private:
  const std::shared_ptr<Services> services_;
  const NewBridgeClient newClient_;
  const agentcore::connection::ConnLimits limits_;
  const agentcore::connection::ThreadStarter start_;
  base::Mutex mu_;
  std::shared_ptr<WailsZorurudion> connection_ GUARDED_BY(mu_);
  std::function<void()> stop_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::TaskGroup tasks_;                        // the bridges' workers; joined last
};

// The agent's bridge client: NewMorvaneBackend with a 120 s header time-out.
NewBridgeClient DefaultBridgeClient();

}  // namespace vmserver
