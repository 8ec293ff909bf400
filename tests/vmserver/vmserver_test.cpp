/*
 * Drives a WailsVMServer from end to end over an in-process window: a request is packed as base64
 * inside JSON, emitted as a page event, and the answer is read back from the events the window
 * recorded. The services are built over in-memory databases and a temporary directory mapped as
 * drive C, and a test that sends requests first hands the window to a bridge. Answers can come
 * from worker threads, so the tests wait for a number of recorded events before looking at them.
 * The record keeps growing through a test, so later checks index past the earlier answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "fakes/window/inprocess_shell.h"
#include "support/wait.h"
#include "vmcontrol/accessdirectories/manager.h"
#include "vmcontrol/gate_handler.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/services.h"
#include "vmserver/wails_server.h"

namespace vmserver {
namespace {

namespace conn = vmcontrol::connection;
using base::msgpack::Value;

// Adds nothing to its base: the bridge needs a client object to be handed over, and no test here
// checks a call on it.
class StubBackend : public agentcore::connection::BackendClient {};

// Joins the process ID and a counter, such as "4120x0" and then "4120x1", so neither parallel test
// processes nor repeated calls in one process share a directory or a database name.
std::string freshName() {
  static std::atomic<int> n{0};
  return std::to_string(::getpid()) + "x" + std::to_string(n++);
}

// Services over a fresh store and a temporary C: drive.
struct BridgeTest : ::testing::Test {
  std::filesystem::path root;
  std::shared_ptr<Services> services;
  // Holds the record of emitted events that emitted() reads, so it stays the same object when a
  // test hands it over twice.
  std::shared_ptr<platform::window::InProcessContext> window = std::make_shared<platform::window::InProcessContext>();

  void SetUp() override {
    root = std::filesystem::path(::testing::TempDir()) / ("bridge" + freshName());
    std::filesystem::create_directories(root);
    auto n = freshName();
    // With cache=shared, connections in this process that use the same name reach the same
    // in-memory database, so a reused name would let tests see each other's data.
    auto store = vmcontrol::storage::MakeStoreForZorurud("file:persist" + n + "?mode=memory&cache=shared",
                                                         "file:main" + n + "?mode=memory&cache=shared", nullptr);
    ASSERT_TRUE(store) << store.error().text();
    services = makeServices(*store);
  }
  // Kept apart from SetUp so that a test can build services again over a store of its own, with
  // the same owner and drive.
  std::shared_ptr<Services> makeServices(std::shared_ptr<vmcontrol::storage::Store> store) {
    auto owner = std::make_shared<agentcore::users::UserInfo>();
    owner->ID = "owner-1";
    owner->AccountName = "owner";
    owner->Role = agentcore::permissions::RoleManager;
    // The first test expects this number back unchanged in the session reply.
    owner->Permissions = agentcore::permissions::Permission(286);
    ServicesOptions o;
    o.environment = DefaultServicesEnvironment({{'C', root.string()}});
    // Answers the domain look-up in place, so the result does not depend on the machine that runs
    // the tests.
    o.core.domainLookup = [] { return std::string(); };
    return NewServices(std::move(store), owner, "backend.test", std::move(o));
  }
  // googletest runs this also after a failed ASSERT in SetUp or in the test body, so the directory
  // is removed in those cases too.
  void TearDown() override { std::filesystem::remove_all(root); }

  // Succeeds for any host; the test that needs a failing client passes its own lambda instead.
  static NewBridgeClient stubClient() {
    return [](const std::string&) -> base::Result<agentcore::connection::BackendClientPtr> {
      return std::make_shared<StubBackend>();
    };
  }
  // Wraps a request the way the bridge expects it from the page: agent codec, then base64, then a
  // JSON object with the key payload. The type must parse as namespace and name, as
  // "core:session_info" does, because the parsed result is dereferenced directly. A request
  // without arguments still carries an encoded nil rather than no bytes.
  static std::string event(uint32_t id, const std::string& type, const std::string& payload = base::msgpack::encode(Value::nil())) {
    conn::Request r;
    r.ID = id;
    r.Type = *conn::NamespacedType::Parse(type);
    r.Payload = base::as_bytes(payload);
    base::json::Value arg = base::json::Value::object();
    arg["payload"] = base::base64_encode(agentcore::connection::AgentCodec().Encode(r));
    return arg.dump();
  }
  // The records emitted so far, waiting (up to a minute) until there are at least n.
  std::vector<std::pair<int, Value>> emitted(size_t n) {
    // If the wait runs out, the list simply comes out short, and the size check that follows each
    // call stops the test before it indexes a missing record.
    test_support::waitUntil([&] { return window->emitted().size() >= n; });
    std::vector<std::pair<int, Value>> out;
    // Decodes the whole record again on each call, so index 0 is still the first answer after a
    // second wait.
    for (const auto& [name, data] : window->emitted()) {
      EXPECT_EQ(name, "wails:reply");
      auto msg = base::json::parse(data);
      EXPECT_TRUE(msg && msg->is_object());
      std::string text = (*msg)["payload"].get<std::string>();
      // The payload must come without padding. It is then padded to a multiple of four for the
      // decoder: 6 characters get two signs and become 8.
      EXPECT_EQ(text.find('='), std::string::npos);
      while (text.size() % 4) text += '=';
      auto bytes = base::base64_decode(text);
      EXPECT_TRUE(bytes);
      auto v = base::msgpack::parse(base::as_text(*bytes));
      EXPECT_TRUE(v);
      // The protocol number travels in the JSON wrapper, beside the MessagePack record and not
      // inside it.
      out.emplace_back((*msg)["protocol"].get<int>(), *v);
    }
    return out;
  }
};

// Opens a read-only stream, tries to read it and replies what it got.
class StreamProbe : public conn::Handler {
 public:
  void Handle(conn::Request r) override {
    // The lambda turns a failed read into an ordinary string, so the test receives the error text
    // as a successful reply.
    r.CheckPermsAndProceed(agentcore::permissions::PermNone, [&]() -> base::Result<std::string> {
      TRY_ASSIGN(auto stream, r.MakeStream(agentcore::connection::StreamReadOnly));
      Value v;
      // A read that waited for the page would hold the handler here and no reply would ever come;
      // it has to end with an error by itself.
      auto st = stream->ReceiveMessage(v);
      return st ? std::string("data") : st.error().text();
    });
  }
  std::vector<std::string> Methods() override { return {"probe"}; }
};

TEST_F(BridgeTest, RepliesActAsTheOwnerAndStreamsNeverWaitForThePage) {
  services->AddService("probe", [] { return base::Result<std::shared_ptr<conn::Handler>>(std::make_shared<StreamProbe>()); });
  WailsVMServer bridge(services, stubClient());
  ASSERT_TRUE(bridge.HandoffConn(window));
  window->page_emit("wails:request", event(5, "core:session_info"));
  auto out = emitted(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, ProtocolReply);
  // rid repeats the ID of the request, which ties an answer to its question whatever the order of
  // arrival.
  EXPECT_EQ(out[0].second.find("rid")->uint_value, 5u);
  agentcore::connection::Session s;
  // The payload was encoded on its own and nested as bytes, so it takes a second decode.
  ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(out[0].second.find("payload")->bytes, s));
  EXPECT_EQ(s.User->ID, "owner-1");
  EXPECT_EQ(s.User->Permissions.Value(), 286u);

  window->page_emit("wails:request", event(6, "probe:probe"));
  // The session reply from before still counts, so the three records of the probe make four.
  out = emitted(4);
  ASSERT_EQ(out.size(), 4u);
  // Close, then open, then the reply: the read ended at once.
  EXPECT_EQ(out[1].first, ProtocolStreamChunk);
  EXPECT_EQ(out[1].second.find("s")->uint_value, agentcore::connection::chunkClose);
  EXPECT_EQ(out[2].second.find("s")->uint_value, agentcore::connection::chunkOpen);
  std::string got;
  ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(out[3].second.find("payload")->bytes, got));
  EXPECT_EQ(got, "EOF");
}

TEST_F(BridgeTest, FailingFactoryAndClientAndUnknownNamespace) {
  services->AddService("broken", [] { return base::Result<std::shared_ptr<conn::Handler>>(base::fail("boom")); });
  // A service whose factory failed is still registered, but with no methods; its error comes out
  // when a request names it.
  EXPECT_TRUE(services->Handlers.at("broken")->Methods().empty());
  int made = 0;
  WailsVMServer bridge(services, [&](const std::string& host) -> base::Result<agentcore::connection::BackendClientPtr> {
    // The counter lets the first hand-off succeed and the second fail. The host check shows that
    // the client factory receives the name given to NewServices.
    if (++made == 2) return base::fail("morvane: no host specified for client");
    EXPECT_EQ(host, "backend.test");
    return std::make_shared<StubBackend>();
  });
  ASSERT_TRUE(bridge.HandoffConn(window));
  auto st = bridge.HandoffConn(window);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Failed to create new morvane client : morvane: no host specified for client");
  // The earlier bridge stays live.
  window->page_emit("wails:request", event(1, "broken:x"));
  window->page_emit("wails:request", event(2, "nothing:x"));
  auto out = emitted(2);
  ASSERT_EQ(out.size(), 2u);
  // The two requests may be answered in either order, so the messages are stored by request ID.
  std::map<uint64_t, std::string> messages;
  for (const auto& [protocol, v] : out) {
    agentcore::connection::VMError e;
    ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(v.find("payload")->bytes, e));
    messages[v.find("rid")->uint_value] = e.Message;
  }
  EXPECT_EQ(messages[1], "[service-failed]: service broken encountered an error while starting: boom");
  EXPECT_EQ(messages[2], "[service-unavailable]: unavailable service: nothing");
  bridge.Close();
  // A third client would be made without error, as only the second call fails, so this message can
  // only come from the bridge having been closed.
  EXPECT_EQ(bridge.HandoffConn(window).error().text(), "the local VM server has stopped");
}

// The (rid, error message or reply text) of an emitted reply.
std::pair<uint64_t, std::string> answerOf(const Value& reply) {
  std::string text;
  if (reply.find("isError")->boolean) {
    agentcore::connection::VMError e;
    EXPECT_TRUE(agentcore::connection::AgentCodec().Decode(reply.find("payload")->bytes, e));
    // The prefix keeps an error apart from a reply that happens to have the same text.
    text = "error " + e.Message;
  } else {
    EXPECT_TRUE(agentcore::connection::AgentCodec().Decode(reply.find("payload")->bytes, text));
  }
  return {reply.find("rid")->uint_value, text};
}

// The bridge runs at most Workers requests; later ones wait, and one that
// finds the queue full is answered at once on the window's event thread.
TEST_F(BridgeTest, RequestsPastTheWorkersWaitAndAFullQueueIsRefused) {
  auto gate = std::make_shared<vmcontrol::testing::Gate>();
  // The factory returns the test's own object, so the test can release the requests held inside
  // it.
  services->AddService("gate", [gate] { return base::Result<std::shared_ptr<conn::Handler>>(gate); });
  agentcore::connection::ConnLimits limits;
  // One place to run and one to wait is enough to show both limits: request 1 takes the worker,
  // request 2 the queue place, and request 3 is refused.
  limits.Workers = 1;
  limits.QueuedRequests = 1;
  WailsVMServer bridge(services, stubClient(), limits);
  ASSERT_TRUE(bridge.HandoffConn(window));
  for (uint32_t id = 1; id <= 3; ++id) window->page_emit("wails:request", event(id, "gate:hold"));
  // The third was answered before page_emit returned.
  auto out = emitted(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(answerOf(out[0].second),
            (std::pair<uint64_t, std::string>{3, "error [too-many-requests]: gate:hold: 1 requests already waiting"}));
  ASSERT_TRUE(gate->WaitHeld(1));
  // Opened only after the refusal has been read; an earlier opening could free the worker and let
  // request 3 through.
  gate->Open();
  out = emitted(3);
  ASSERT_EQ(out.size(), 3u);
  // With a single worker the order is certain: request 2 cannot start before request 1 has ended.
  EXPECT_EQ(answerOf(out[1].second), (std::pair<uint64_t, std::string>{1, "passed"}));
  EXPECT_EQ(answerOf(out[2].second), (std::pair<uint64_t, std::string>{2, "passed"}));
  EXPECT_EQ(gate->Most(), 1u);
  // After a refusal and an emptied queue the bridge must still take new requests.
  window->page_emit("wails:request", event(4, "core:session_info"));
  out = emitted(4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3].second.find("rid")->uint_value, 4u);
  EXPECT_FALSE(out[3].second.find("isError")->boolean);
}

TEST_F(BridgeTest, AWorkerThatCannotStartIsAnAnsweredError) {
  std::atomic<bool> refuse{true};
  // The last argument replaces the way a worker is started. It throws what std::thread throws when
  // the system cannot give a thread, and once refuse is cleared it spawns normally.
  WailsVMServer bridge(services, stubClient(), {}, [&](base::TaskGroup& group, std::function<void()> fn) {
    if (refuse.load())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    group.spawn(std::move(fn));
  });
  ASSERT_TRUE(bridge.HandoffConn(window));
  window->page_emit("wails:request", event(1, "core:session_info"));
  auto out = emitted(1);
  ASSERT_EQ(out.size(), 1u);
  // The end of the message is the what() text of the exception: its label "thread", then the
  // system's wording for the error code.
  EXPECT_EQ(answerOf(out[0].second),
            (std::pair<uint64_t, std::string>{
                1, "error [request-not-started]: core:session_info: cannot start a worker: thread: Resource "
                   "temporarily unavailable"}));
  // A failed start must not use up a worker for good, so the same request is expected to succeed
  // now.
  refuse = false;
  window->page_emit("wails:request", event(2, "core:session_info"));
  out = emitted(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(out[1].second.find("isError")->boolean);
}

// Without a drive ID the look-up gives the first stored drive (C:), so the
// list answers what the manager gives.
TEST_F(BridgeTest, AccessDirectoriesListWithoutADriveID) {
  WailsVMServer bridge(services, stubClient());
  ASSERT_TRUE(bridge.HandoffConn(window));
  // An empty map is a request with no field set, which leaves the drive ID out.
  window->page_emit("wails:request", event(1, "accessDirectories:list", base::msgpack::encode(Value::map({}))));
  auto out = emitted(1);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(out[0].second.find("isError")->boolean) << answerOf(out[0].second).second;
  // Asks the very handler that answered the request, so both lists come from the same state.
  auto* manager = dynamic_cast<vmcontrol::accessdirectories::AccessDirectoriesManager*>(
      services->Handlers.at("accessDirectories").get());
  ASSERT_TRUE(manager);
  auto listed = manager->GetAccessDirectories({});
  ASSERT_TRUE(listed) << listed.error().text();
  // Comparing encoded bytes makes the reply match the manager's answer in each encoded field
  // without naming them.
  EXPECT_EQ(out[0].second.find("payload")->bytes, agentcore::connection::AgentCodec().Encode(*listed));
}

TEST_F(BridgeTest, AssemblyHoldsFiveServicesAndCoreListsFour) {
  std::vector<std::string> names;
  for (const auto& [name, _] : services->Handlers) names.push_back(name);
  // The order counts too: the container has to yield the names alphabetically.
  EXPECT_EQ(names, (std::vector<std::string>{"accessDirectories", "core", "drives", "fs", "um"}));
  EXPECT_TRUE(services->DriveManager);
  auto drives = services->DriveManager->GetDrives();
  ASSERT_TRUE(drives);
  // This is the C entry that makeServices maps to the temporary directory.
  ASSERT_EQ(drives->size(), 1u);
  EXPECT_EQ((*drives)[0].DiskNum, 1);
}

TEST_F(BridgeTest, AStoreThatCannotWriteTheOwnerOnlyLogsIt) {
  // Without its persistent database the store refuses every user write.
  auto dsn = "file:main" + freshName() + "?mode=memory&cache=shared";
  auto db = vmcontrol::storage::openMainDB(dsn);
  ASSERT_TRUE(db) << db.error().text();
  auto store = std::make_shared<vmcontrol::storage::Store>(*db, dsn, nullptr, "", nullptr);
  // Dropped before the capture starts, so nothing printed on their way out can mix with the text
  // checked below.
  services.reset();
  ::testing::internal::CaptureStdout();
  // The owner is written while the services are being built, so the capture needs to span just
  // this call.
  services = makeServices(store);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("failed to add user permissions: [db-unavailable]: Database unavailable"),
            std::string::npos) << out;
  // The failed write is not fatal: all five services exist, and the session reply below still
  // names the owner.
  EXPECT_EQ(services->Handlers.size(), 5u);
  WailsVMServer bridge(services, stubClient());
  ASSERT_TRUE(bridge.HandoffConn(window));
  window->page_emit("wails:request", event(7, "core:session_info"));
  auto replies = emitted(1);
  ASSERT_EQ(replies.size(), 1u);
  agentcore::connection::Session s;
  ASSERT_TRUE(agentcore::connection::AgentCodec().Decode(replies[0].second.find("payload")->bytes, s));
  EXPECT_EQ(s.User->ID, "owner-1");
}

}  // namespace
}  // namespace vmserver
