// The secure channel over an in-memory socket pair, with the peer's side
// written in the test.
#include "vmcontrol/connection/secureconn/secureconn.h"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "agentcore/logger/logger.h"
#include "agentcore/util/errors.h"
#include "support/wait.h"
#include "vmcontrol/channel_peer.h"
#include "vmcontrol/gate_handler.h"

namespace vmcontrol::connection::secureconn {

using agentcore::connection::AgentCodec;
using agentcore::connection::BackendClient;
using agentcore::connection::BackendClientPtr;
using agentcore::connection::chunkClose;
using agentcore::connection::chunkData;
using agentcore::connection::chunkError;
using agentcore::connection::chunkOpen;
using agentcore::connection::ConnLimits;
using agentcore::connection::NewBackendClient;
using agentcore::connection::StreamBidirectional;
using agentcore::connection::StreamBuffer;
using agentcore::connection::StreamChunk;
using agentcore::connection::StreamReadOnly;
using agentcore::connection::StreamWriteOnly;
using agentcore::connection::ThreadStarter;
using agentcore::connection::UserInfo;
using agentcore::connection::VMError;

namespace {

using testing::ChannelPeer;
using testing::ClientHandshake;
using testing::ClientOptions;
using testing::Gate;
using testing::MakeSocketPair;
using testing::MemSocket;
using namespace agentcore::permissions;
namespace crypto = agentcore::util::crypto;
namespace sc = connection::secureconn;

// Catches the log of a test. The logger gets a pointer to this object in the constructor and is
// closed in the destructor, so that it stops writing while mu_ and text_ still exist. Write runs
// on the logger's side, hence the lock around text_.
class LogCapture : public agentcore::logger::Sink {
 public:
  LogCapture() { agentcore::logger::GetLogger().AddOutput(self_, agentcore::logger::LogLevel::Trace, 0); }
  ~LogCapture() override { agentcore::logger::GetLogger().Close(); }
  size_t Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    text_ += d;
    return d.size();
  }
  // What the output's writer has written so far, without waiting for it.
  bool has(std::string_view what) {
    std::lock_guard lock(mu_);
    return text_.find(what) != std::string::npos;
  }
  // Everything logged so far (waits for the output's writer).
  std::string text() {
    // Closing waits until what is queued is written and also drops the outputs, so this one is
    // added again for later lines. mu_ must not be held yet: the writer needs it in Write, and
    // Close would wait for good.
    agentcore::logger::GetLogger().Close();
    agentcore::logger::GetLogger().AddOutput(self_, agentcore::logger::LogLevel::Trace, 0);
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // An aliasing pointer with no owner: it points at this object but neither counts references nor
  // deletes it, since the test's stack owns the capture.
  std::shared_ptr<agentcore::logger::Sink> self_{std::shared_ptr<agentcore::logger::Sink>{}, this};
  std::mutex mu_;
  std::string text_;
};

// User store whose lookups are counted. calls is atomic since the handshake reads the store on
// another thread; users and fail are set before that thread starts.
class Store : public SecureConnStore {
 public:
  base::Result<std::vector<UserInfo>> GetUsers() override {
    calls.fetch_add(1);
    if (fail) return base::fail("database is locked");
    return users;
  }
  std::vector<UserInfo> users;
  std::atomic<int> calls{0};
  bool fail = false;
};

// Replies "<namespace>:<target>" as the handler saw it.
class Recorder : public Handler {
 public:
  explicit Recorder(std::string ns) : ns_(std::move(ns)) {}
  void Handle(Request r) override {
    // Stands for a handler that fails by exception; the connection has to turn it into an error
    // reply.
    if (r.Type.Target == "fault") throw std::runtime_error("boom");
    r.Reply(ns_ + ":" + r.Type.Target);
  }
  std::vector<std::string> Methods() override { return {}; }

 private:
  std::string ns_;
};

class Backend : public BackendClient {};

// The error std::thread reports when the system has no thread to give. Its text, "thread: Resource
// temporarily unavailable", is what the worker tests expect in replies.
std::system_error no_thread() {
  return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
}

// Decodes the error a refusing chunk carries. Without content the check fails and an empty VMError
// comes back, so a test goes on to report its own mismatch as well.
VMError vm_error_of(const StreamChunk& c) {
  VMError e;
  EXPECT_TRUE(c.Content && AgentCodec().Decode(*c.Content, e));
  return e;
}

struct Keys {
  crypto::PrivateKey server, owner, alice, stranger;
  crypto::PublicKey server_pub;
};
const Keys& keys() {
  // Built on first use and shared by the tests of the process, as four RSA keys per test would be
  // slow to make.
  static const Keys k = [] {
    Keys out;
    out.server = *crypto::GenerateRSAKey(2048);
    out.owner = *crypto::GenerateRSAKey(2048);
    out.alice = *crypto::GenerateRSAKey(2048);
    out.stranger = *crypto::GenerateRSAKey(2048);
    out.server_pub = *out.server.Public();
    return out;
  }();
  return k;
}

base::Bytes der_of(const crypto::PrivateKey& k) { return *crypto::KeyToDER(*k.Public()); }

// Fixture that runs the server's side against the peer from channel_peer.h. handshake() does the
// key exchange, serve() adds a thread in Serve(), and call() sends one request and reads its
// reply. A test changes the members at the bottom, such as limits_ or deny_, before it calls
// handshake() or serve(), since they are passed on there.
class SecureChannel : public ::testing::Test {
 protected:
  SecureChannel() {
    owner_.ID = "owner";
    owner_.AccountName = "own";
    owner_.PublicKeyDER = der_of(keys().owner);
    owner_.Role = RoleManager;
    // 286 is 2 + 4 + 8 + 16 + 256; the proxy cases of SessionOfTheConnection are worked out from
    // these bits.
    owner_.Permissions = Permission(286);
    UserInfo alice;
    alice.ID = "alice";
    alice.AccountName = "alice-account";
    alice.PublicKeyDER = der_of(keys().alice);
    alice.Permissions = PermUsers;
    store_->users = {alice};
    handlers_ = {{"fs", std::make_shared<Recorder>("fs")}, {"drives", std::make_shared<Recorder>("drives")}};
  }

  struct Handshake {
    base::Result<std::shared_ptr<SecureConn>> server = base::fail("not run");
    base::Result<ChannelPeer> client = base::fail("not run");
    std::shared_ptr<MemSocket> server_socket, client_socket;
  };

  Handshake handshake(const std::string& user, const crypto::PrivateKey& key, ClientOptions opt = {},
                      bool text_first = false, bool drop_first = false) {
    auto pair = MakeSocketPair();
    Handshake h;
    h.server_socket = pair.server;
    h.client_socket = pair.client;
    // Both sides wait for the other's message, so the server needs a thread of its own while the
    // client runs on the test's.
    auto server = std::async(std::launch::async, [&] {
      // The 3 is the number the log lines show as "conn 3".
      auto conn = NewSecureConnServer(pair.server, 3, keys().server, 10, "backend.example", owner_, store_, handlers_,
                                      allow_, deny_, new_client_, limits_, start_thread_);
      // Without this close, a client refused before the answer would wait in ReadMessage for good.
      if (!conn) (void)pair.server->Close();  // as the VM server does
      return conn;
    });
    if (text_first) {
      (void)pair.client->WriteMessage(TextMessage, "hello");
    } else if (drop_first) {
      (void)pair.client->Close();
    } else {
      h.client = ClientHandshake(pair.client, user, key, keys().server_pub, opt);
    }
    h.server = server.get();
    return h;
  }

  struct Running {
    // A test that stops early must not wait for good on its connection.
    ~Running() {
      // Runs before the members are destroyed. served comes from std::async, and its destructor
      // waits for Serve to return, so the connection has to be closed first. In a moved-from
      // object conn is null and nothing is closed.
      if (conn) (void)conn->Close();
    }
    Running() = default;
    // The destructor above suppresses the implicit move, which serve() needs to return the object,
    // as a future cannot be copied.
    Running(Running&&) = default;
    std::shared_ptr<SecureConn> conn;
    std::optional<ChannelPeer> peer;
    std::shared_ptr<MemSocket> server_socket, client_socket;
    std::future<base::Error> served;
  };

  Running serve(const std::string& user = "owner", ClientOptions opt = {}) {
    auto h = handshake(user, user == "owner" ? keys().owner : keys().alice, std::move(opt));
    EXPECT_TRUE(h.server) << h.server.error().text();
    EXPECT_TRUE(h.client) << h.client.error().text();
    Running r;
    r.conn = *h.server;
    r.peer.emplace(std::move(*h.client));
    r.server_socket = h.server_socket;
    r.client_socket = h.client_socket;
    auto conn = r.conn;
    r.served = std::async(std::launch::async, [conn] { return conn->Serve(); });
    return r;
  }

  static Request request(uint32_t id, std::string type,
                         const std::string& payload = base::msgpack::encode(base::msgpack::Value::nil())) {
    Request r;
    r.ID = id;
    r.Type = *NamespacedType::Parse(type);
    r.Payload = base::as_bytes(payload);
    return r;
  }

  // Sends a request and returns the decoded reply payload text (or error message).
  std::string call(ChannelPeer& peer, uint32_t id, const std::string& type) {
    // Stream frames met on the way are kept by the peer and can be read later with NextChunk.
    // Failures come back as text, so one comparison in a test covers the reply and the error.
    EXPECT_TRUE(peer.Send(requestTag, request(id, type)));
    auto reply = peer.NextReply();
    if (!reply) return "no reply: " + reply.error().text();
    EXPECT_EQ(reply->RequestID, id);
    if (reply->IsError) {
      VMError e;
      EXPECT_TRUE(AgentCodec().Decode(reply->Payload, e));
      return "error " + e.Message;
    }
    std::string s;
    EXPECT_TRUE(AgentCodec().Decode(reply->Payload, s));
    return s;
  }

  UserInfo owner_;
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  HandlerTable handlers_;
  RequestTable allow_, deny_;
  ConnLimits limits_;
  ThreadStarter start_thread_;
  NewBackendClient new_client_ = [](const std::string& host) -> base::Result<BackendClientPtr> {
    if (host.empty()) return base::fail("morvane: no host specified for client");
    return std::make_shared<Backend>();
  };
};

TEST_F(SecureChannel, HandshakeRefusals) {
  struct Case {
    const char* name;
    std::string user;
    const crypto::PrivateKey* key;
    ClientOptions opt;
    // Whether the server had sent its part of the handshake before it refused.
    bool answered;
    std::string error;
  };
  auto proxy = std::make_shared<UserInfo>();
  proxy->ID = "p";
  // The first two cases fail on plain fields of the hello, before the server answers; the other
  // four fail after its answer is out. The last one sends an RSA key, correctly signed, where the
  // ephemeral key belongs, so the signature passes and the decoding fails.
  std::vector<Case> cases = {
      {"version", "owner", &keys().owner, ClientOptions{.version = 1}, false,
       "handshake failed: mismatched client/server versions (client: 1, server: 0)"},
      {"nonce", "owner", &keys().owner, ClientOptions{.nonce = base::Bytes(8)}, false,
       "handshake failed: invalid peer nonce of 8 bytes (want 12)"},
      {"unknown user", "mallory", &keys().owner, {}, true, "handshake failed: unregistered user [mallory]"},
      {"signature",
       "alice",
       &keys().stranger,
       {},
       true,
       "handshake failed: signature verification failed: verification error"},
      {"proxy", "alice", &keys().alice, ClientOptions{.proxy = proxy}, true,
       "handshake failed: peer is not owner and cannot act on behalf of other users"},
      {"rsa as ephemeral", "owner", &keys().owner, ClientOptions{.key_der = der_of(keys().stranger)}, true,
       "handshake failed: failed to decode received key from DER: invalid DER: expected OBJECT IDENTIFIERs"},
  };
  for (auto& c : cases) {
    auto h = handshake(c.user, *c.key, c.opt);
    ASSERT_FALSE(h.server) << c.name;
    EXPECT_EQ(h.server.error().text(), c.error) << c.name;
    // With the server's answer sent before the refusal the client's side
    // completes; it learns of the refusal when the socket closes.
    EXPECT_EQ(h.client.has_value(), c.answered) << c.name;
    if (!c.answered) {
      // 1006 is what MemLink reports when the queue is closed without a close frame.
      EXPECT_EQ(CloseCode(h.client.error()), 1006) << c.name << ": " << h.client.error().text();
    }
  }
  EXPECT_TRUE(handshake("owner", keys().owner, ClientOptions{.version = 1}).server_socket->closed_locally());
}

TEST_F(SecureChannel, HandshakeRefusalsAfterTheAnswer) {
  // The client completes its side; only the server refuses.
  auto h = handshake("mallory", keys().owner);
  EXPECT_TRUE(h.client) << h.client.error().text();
  ASSERT_FALSE(h.server);

  // alice is used since the owner is not looked up in the store. The store's own text, "database
  // is locked", does not show up in the handshake error.
  store_->fail = true;
  h = handshake("alice", keys().alice);
  ASSERT_FALSE(h.server);
  EXPECT_EQ(h.server.error().text(), "handshake failed: getSecureConn: error getting users");

  store_->fail = false;
  // The user and the signature are fine here; the failure comes from making the backend client,
  // and its text is kept.
  new_client_ = [](const std::string&) -> base::Result<BackendClientPtr> { return base::fail("Invalid BaseURL"); };
  h = handshake("alice", keys().alice);
  ASSERT_FALSE(h.server);
  EXPECT_EQ(h.server.error().text(), "handshake failed: failed to create new morvane client: Invalid BaseURL");
}

TEST_F(SecureChannel, HandshakeFirstMessage) {
  auto text = handshake("", keys().owner, {}, true);
  ASSERT_FALSE(text.server);
  EXPECT_EQ(text.server.error().text(), "handshake failed: expected binary peer handshake, got text message");
  auto gone = handshake("", keys().owner, {}, false, true);
  ASSERT_FALSE(gone.server);
  EXPECT_EQ(CloseCode(gone.server.error()), 1006);
  EXPECT_EQ(gone.server.error().text(), "websocket: close 1006");  // not wrapped
}

TEST_F(SecureChannel, SessionOfTheConnection) {
  auto owner = handshake("owner", keys().owner);
  ASSERT_TRUE(owner.server);
  EXPECT_EQ(store_->calls.load(), 0);  // the owner is never looked up
  auto session = (*owner.server)->GetSession();
  EXPECT_EQ(session->User->ID, "owner");
  EXPECT_EQ(session->ID.size(), 36u);
  EXPECT_EQ(session->Zoruruded, session->LastAction);
  EXPECT_TRUE((*owner.server)->GetMorvaneClients());

  // The proxy record acts for another user, never with more than the owner.
  struct ProxyCase {
    uint64_t asked;
    uint8_t askedRole, ownerRole;
    uint64_t granted;
    uint8_t grantedRole;
  } cases[] = {
      {0x1FFFF, 1, 1, 286, 1},                                         // every bit asked: the owner's set
      {1 | 4 | 32, 0, 1, 4, 0}, {0, 1, 1, 0, 1}, {286, 1, 0, 286, 0},  // no role above the owner's
      {2, 7, 1, 2, 1},
  };
  // Granted permissions are the asked bits that the owner also has: 1 | 4 | 32 against 286 leaves
  // 4, and 0x1FFFF leaves 286. The role is the lower of the two, so 7 asked under an owner's 1
  // gives 1.
  for (const auto& c : cases) {
    owner_.Role = Role(c.ownerRole);
    auto proxy = std::make_shared<UserInfo>();
    proxy->ID = "someone";
    proxy->AccountName = "someone-account";
    proxy->Permissions = Permission(c.asked);
    proxy->Role = Role(c.askedRole);
    auto proxied = handshake("owner", keys().owner, ClientOptions{.proxy = proxy});
    ASSERT_TRUE(proxied.server) << c.asked;
    auto user = (*proxied.server)->GetUser();
    EXPECT_EQ(user->ID, "someone");
    EXPECT_EQ(user->AccountName, "someone-account");
    EXPECT_EQ(user->Permissions.Value(), c.granted) << c.asked;
    EXPECT_EQ(user->Role.Value(), c.grantedRole) << c.asked;
  }
  owner_.Role = RoleManager;

  auto alice = handshake("alice", keys().alice);
  ASSERT_TRUE(alice.server);
  // Alice's is the first lookup: the owner's and the proxied handshakes before it added none.
  EXPECT_EQ(store_->calls.load(), 1);
  EXPECT_EQ((*alice.server)->GetUser()->AccountName, "alice-account");
}

TEST_F(SecureChannel, DispatchRewritesLegacyNamesAfterTheTables) {
  LogCapture log;
  // The tables are matched against the name as the peer sent it. An entry set to false denies
  // nothing, so fs:off goes through.
  deny_ = {{"fs:drives", true}, {"drives:list", true}, {"fs:off", false}};
  auto r = serve();
  ChannelPeer& peer = *r.peer;
  // This exact spelling is the legacy name and reaches the drives handler as status; the next line
  // shows that the regular spelling stays with fs.
  EXPECT_EQ(call(peer, 1, "fs:drive_satuts"), "drives:status");
  EXPECT_EQ(call(peer, 2, "fs:drive_status"), "fs:drive_status");
  EXPECT_EQ(call(peer, 3, "fs:drives"), "error [request-disabled]: request fs:drives disabled by configuration");
  EXPECT_EQ(call(peer, 4, "drives:list"), "error [request-disabled]: request drives:list disabled by configuration");
  EXPECT_EQ(call(peer, 5, "fs:off"), "fs:off");
  EXPECT_EQ(call(peer, 6, "nosuch:x"), "error [service-unavailable]: unavailable service: nosuch");
  // The peer gets the frames, never their addresses.
  std::string fault = call(peer, 7, "fs:fault");
  EXPECT_TRUE(fault.starts_with(
      "error [panic-on-request]: panicked while processing request with reason boom.\nStack trace: \n\t"))
      << fault;
  EXPECT_EQ(fault.find("0x"), std::string::npos) << fault;
  EXPECT_EQ(call(peer, 8, "fs:after"), "fs:after");
  (void)peer.socket().WriteMessage(CloseMessage, std::string("\x03\xe8", 2));
  (void)r.served.get();
  EXPECT_NE(
      log.text().find("\"log_level\":\"Error\",\"data\":\"panic while handle request.\\nreason: boom.\\nstacktrace:"),
      std::string::npos);
}

TEST_F(SecureChannel, PeerClosesWithAnotherCode) {
  LogCapture log;
  auto r = serve();
  EXPECT_EQ(call(*r.peer, 1, "fs:x"), "fs:x");
  (void)r.peer->socket().WriteMessage(CloseMessage, std::string("\x03\xf0going", 7));
  base::Error e = r.served.get();
  // The close frame starts with the code, high byte first: 0x03f0 is 3 * 256 + 240 = 1008.
  EXPECT_EQ(CloseCode(e), 1008);
  EXPECT_EQ(r.server_socket->close_frames.load(), 0);
  EXPECT_NE(log.text().find("\"log_level\":\"Error\",\"data\":\"conn 3: error reading input: websocket: close 1008"),
            std::string::npos);
}

TEST_F(SecureChannel, AllowTable) {
  // Once the allow table has entries, a name needs one set to true; fs:no and the unlisted
  // fs:other are refused with the same text.
  allow_ = {{"fs:yes", true}, {"fs:no", false}};
  auto r = serve();
  EXPECT_EQ(call(*r.peer, 1, "fs:yes"), "fs:yes");
  EXPECT_EQ(call(*r.peer, 2, "fs:no"), "error [request-disabled]: request fs:no disabled by configuration");
  EXPECT_EQ(call(*r.peer, 3, "fs:other"), "error [request-disabled]: request fs:other disabled by configuration");
  (void)r.conn->Close();
  (void)r.served.get();
}

TEST_F(SecureChannel, PeerCloses1000) {
  LogCapture log;
  auto r = serve();
  EXPECT_EQ(call(*r.peer, 1, "fs:x"), "fs:x");  // serving now
  // The answered call proves that the other thread is inside Serve(), so this second one must be
  // turned away at once and not start another reader.
  EXPECT_EQ(r.conn->Serve().text(), "SecureConn already being served");
  (void)r.peer->socket().WriteMessage(CloseMessage, std::string("\x03\xe8", 2));
  base::Error e = r.served.get();
  EXPECT_EQ(CloseCode(e), 1000);
  EXPECT_EQ(r.server_socket->close_frames.load(), 0);
  std::string text = log.text();
  EXPECT_NE(text.find("\"data\":\"conn 3: zorurudion closed by user own\",\"context\":{\"user_id\":\"owner\"}"),
            std::string::npos)
      << text;
  // Serve() is for one use: after its end the text differs from the one for a running connection.
  EXPECT_EQ(r.conn->Serve().text(), "SecureConn already served");
  // After shutdown nothing more is sent.
  EXPECT_EQ(r.conn->EnqueueReplyAndWait(Reply{1, {}, false, nullptr}).error().text(), "connection closed");
  // The outcome is not looked at; the point is that the call returns on a closed connection.
  r.conn->EnqueReply(Reply{1, {}, false, nullptr});
  EXPECT_EQ(r.conn->EnqueueStreamChunkAndWait(StreamChunk{1, std::nullopt, chunkClose}).error().text(),
            "connection closed");
  // A stream made now would never be fed or closed: it starts out ended.
  auto late = r.conn->MakeStream(20, StreamBidirectional);
  ASSERT_TRUE(late);
  EXPECT_EQ(r.conn->GetStream(20), nullptr);
  int64_t v;
  EXPECT_TRUE(base::is_eof((*late)->ReceiveMessage(v).error()));
  EXPECT_EQ((*late)->CloseWrite().error().text(), "connection closed");
}

TEST_F(SecureChannel, LocalCloseEndsQuietly) {
  LogCapture log;
  auto r = serve();
  (void)r.conn->Close();
  base::Error e = r.served.get();
  // MemSocket checks its own closed flag before the queue's result, so the reader sees
  // ClosedLocallyDetail and not code 1006.
  EXPECT_TRUE(IsClosedLocally(e));
  EXPECT_EQ(r.server_socket->close_frames.load(), 0);
  EXPECT_NE(log.text().find("conn 3: connection closed"), std::string::npos);
}

// Frames sealed in place carry the bytes of the encoded record, at every
// bin header width; opening reads them and any other valid encoding.
TEST(SealedFrame, SameBytesAsTheEncodedRecord) {
  const base::Bytes key(32, 3), nonce(12, 0);
  // The tag byte makes the sealed text one longer than the record: 254 gives 255, the limit of a
  // bin 8 header, and 255 needs bin 16. In the same way 65534 gives 65535, the last for bin 16,
  // and 65535 needs bin 32.
  for (size_t size : {size_t{0}, size_t{254}, size_t{255}, size_t{65534}, size_t{65535}, size_t{1} << 20}) {
    std::string record(size, 'r');
    // Sealing advances the nonce, so the two ways need a sealer each, both started from the same
    // nonce, to give comparable bytes.
    sc::sealer in_place{key, nonce}, plain{key, nonce};
    auto frame = in_place.seal_frame(replyTag, record);
    ASSERT_TRUE(frame) << size;
    auto s = plain.seal(std::string(1, static_cast<char>(replyTag)) + record);
    EXPECT_EQ(*frame, base::msgpack::encode(sc::sealedMessage{s->CipherText, s->Tag})) << size;
    // Both ways must advance the nonce alike, or a connection that mixed them would fail at the
    // peer.
    EXPECT_EQ(in_place.nonce, plain.nonce);

    sc::opener open{key, nonce};
    uint8_t tag = 9;
    std::string body;
    ASSERT_TRUE(open.open_frame(*frame, tag, body)) << size;
    EXPECT_EQ(tag, replyTag);
    EXPECT_EQ(body, record);
  }
  // Keys in the other order are still a sealed record.
  sc::sealer seal{key, nonce};
  // The first byte is the tag, here 2 for a stream frame; "xy" is the record.
  auto s = seal.seal("\x02xy");
  base::msgpack::Value reordered = base::msgpack::Value::map(
      {{base::msgpack::Value::str("tag"), base::msgpack::Value::bin(base::as_text(s->Tag))},
       {base::msgpack::Value::str("cipherText"), base::msgpack::Value::bin(base::as_text(s->CipherText))}});
  sc::opener open{key, nonce};
  uint8_t tag = 0;
  std::string body;
  ASSERT_TRUE(open.open_frame(base::msgpack::encode(reordered), tag, body));
  EXPECT_EQ(tag, streamTag);
  EXPECT_EQ(body, "xy");
  // A bad tag fails and leaves the nonce.
  std::string bad = base::msgpack::encode(sc::sealedMessage{s->CipherText, base::Bytes(16, 0)});
  base::Bytes before = open.nonce;
  EXPECT_EQ(open.open_frame(bad, tag, body).error().text(), "message authentication failed");
  EXPECT_EQ(open.nonce, before);
}

TEST_F(SecureChannel, BadFrameClosesWith1001) {
  LogCapture log;
  auto r = serve();
  // Sealed with the wrong key.
  sc::sealer wrong{base::Bytes(32, 9), base::Bytes(12, 0)};
  // The length is given because the first byte is zero and would end a C string. 0x80 is an empty
  // msgpack map, so the record itself is well formed and the key is what fails.
  auto s = wrong.seal(std::string("\x00\x80", 2));
  ASSERT_TRUE(r.peer->SendRaw(base::msgpack::encode(sc::sealedMessage{s->CipherText, s->Tag})));
  base::Error e = r.served.get();
  EXPECT_EQ(e.text(), "message authentication failed");
  EXPECT_EQ(r.server_socket->close_frames.load(), 1);
  auto closed = r.peer->Receive();
  ASSERT_FALSE(closed);
  EXPECT_EQ(CloseCode(closed.error()), 1001);
  EXPECT_EQ(closed.error().find<base::http::WsCloseDetail>()->reason,
            "encountered unrecoverable error while reading messages");
  EXPECT_NE(log.text().find(
                "\"log_level\":\"Error\",\"data\":\"conn 3: error reading input: message authentication failed\""),
            std::string::npos);
}

// One reply is stuck in WriteMessage when a broken frame makes the reader start the shutdown. The
// shutdown must give up waiting for that writer and close the socket, which is also what frees it:
// MemSocket lets held writers go, with an error, once it is closed.
TEST_F(SecureChannel, PeerThatStopsReadingDoesNotHoldTheShutdown) {
  auto r = serve();
  EXPECT_EQ(call(*r.peer, 1, "fs:x"), "fs:x");
  r.server_socket->HoldWrites(true);
  // This form does not wait for the write; a waiting one would block the test itself on the held
  // socket.
  r.conn->EnqueReply(Reply{2, base::as_bytes(base::msgpack::encode(int64_t{2})), false, nullptr});
  r.server_socket->WaitForHeldWriter();
  ASSERT_TRUE(r.peer->SendRaw("not sealed"));
  // A bounded wait turns a hanging shutdown into a failed test.
  ASSERT_EQ(r.served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(r.server_socket->closed_locally());
  // No close frame got through, since a write on a closed socket fails before it is counted.
  EXPECT_EQ(r.server_socket->close_frames.load(), 0);
}

TEST_F(SecureChannel, UnknownTagIsSkipped) {
  LogCapture log;
  auto r = serve();
  ASSERT_TRUE(r.peer->Send(7, base::msgpack::Value::nil()));
  EXPECT_EQ(call(*r.peer, 1, "fs:x"), "fs:x");
  (void)r.conn->Close();
  (void)r.served.get();
  EXPECT_NE(log.text().find("conn 3: received message of unknown type: messagetag(7)"), std::string::npos);
}

TEST_F(SecureChannel, MakeStream) {
  auto r = serve();
  // A direction other than the three known ones is refused before anything is sent; the next chunk
  // read is the one of stream 2.
  auto bad = r.conn->MakeStream(1, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad stream direction: 3");

  auto wo = r.conn->MakeStream(2, StreamWriteOnly);
  ASSERT_TRUE(wo);
  // The peer sends no data on a write-only stream, so it is not entered in the table of streams
  // that take chunks.
  EXPECT_EQ(r.conn->GetStream(2), nullptr);
  auto open = r.peer->NextChunk();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Status, chunkOpen);
  EXPECT_EQ(std::string(base::as_text(*open->Content)), (*wo)->GetGID());

  auto ro = r.conn->MakeStream(4, StreamReadOnly);
  ASSERT_TRUE(ro);
  EXPECT_EQ(r.conn->GetStream(4), *ro);
  auto first = r.peer->NextChunk();
  auto second = r.peer->NextChunk();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Status, chunkClose);  // closed before it is announced
  EXPECT_FALSE(first->Content);
  EXPECT_EQ(second->Status, chunkOpen);
  // Stream 4 is in the table, so its ID is refused even for a write-only stream, which would take
  // no entry itself.
  auto dup = r.conn->MakeStream(4, StreamWriteOnly);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "[duplicate-rid]: duplicate request id: 4");
  EXPECT_EQ(dup.error().code(), "duplicate-rid");

  // A data chunk reaches the stream's reader; the peer's close ends it.
  ASSERT_TRUE(r.peer->Send(streamTag,
                           StreamChunk{4, base::as_bytes(base::msgpack::encode(int64_t{8})), chunkData | chunkClose}));
  int64_t v = 0;
  // One chunk carries both data and the close: the value is read first and the end of stream comes
  // after it.
  ASSERT_TRUE((*ro)->ReceiveMessage(v));
  EXPECT_EQ(v, 8);
  EXPECT_TRUE(base::is_eof((*ro)->ReceiveMessage(v).error()));
  // With the agent's side closed from the start and the peer's closed now, the entry is removed.
  EXPECT_EQ(r.conn->GetStream(4), nullptr);
  (void)r.conn->Close();
  (void)r.served.get();
}

TEST_F(SecureChannel, ShutdownClosesStreamsAndReleasesWaiters) {
  LogCapture log;
  auto r = serve();
  auto bi = r.conn->MakeStream(6, StreamBidirectional);
  ASSERT_TRUE(bi);
  // A waiter that never receives must not hold up the shutdown.
  auto gone = std::make_shared<base::Channel<ReplyOrError>>(0);
  // The channel has no buffer and nobody receives from it, so a plain send of the failure would
  // block for good.
  ASSERT_TRUE(r.conn->EnqueueRequestWithReply({"page", "ask"}, int64_t{1}, gone));
  auto waiting = std::async(std::launch::async, [&] {
    return r.conn->EnqueueRequestWithReplyAndWait({"page", "ask"}, int64_t{2});
  });
  // The stream's open chunk and both requests are out before the peer closes.
  ASSERT_TRUE(test_support::waitUntil([&] { return r.client_socket->Unread() >= 3; }));
  (void)r.peer->socket().WriteMessage(CloseMessage, std::string("\x03\xe8", 2));
  ASSERT_EQ(r.served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "connection closed");
  int64_t v;
  // The local reader of the stream is ended too, though the peer sent no close chunk for it.
  EXPECT_TRUE(base::is_eof((*bi)->ReceiveMessage(v).error()));
  // The stream's close chunk went out before sending closed: after its
  // open chunk, the peer reads it (a closed socket would end the read).
  (void)r.server_socket->Close();
  auto opened = r.peer->NextChunk();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->Status, chunkOpen);
  auto closed = r.peer->NextChunk();
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->StreamID, 6u);
  EXPECT_EQ(closed->Status, chunkClose);
  EXPECT_FALSE(closed->Content);
  std::string text = log.text();
  EXPECT_NE(text.find("conn 3: closing stream 6"), std::string::npos);
  EXPECT_EQ(text.find("failed to close write for stream 6"), std::string::npos) << text;
}

TEST_F(SecureChannel, SendsCaughtByTheClosingQueueHearConnectionClosed) {
  auto r = serve();
  EXPECT_EQ(call(*r.peer, 1, "fs:x"), "fs:x");
  r.server_socket->HoldWrites(true);
  // At most one message in the sender's hands and 32 queued: with writes
  // held, at least 3 of these sends cannot be taken before the shutdown.
  constexpr int kSends = 36;
  // Counts the threads that have come as far as the call, so that the peer is closed when the
  // sends are under way.
  std::atomic<int> entered{0};
  std::vector<std::future<base::Status>> sends;
  for (uint32_t i = 0; i < kSends; ++i)
    sends.push_back(std::async(std::launch::async, [&, i] {
      entered.fetch_add(1);
      return r.conn->EnqueueStreamChunkAndWait(StreamChunk{i, std::nullopt, chunkClose});
    }));
  r.server_socket->WaitForHeldWriter();
  while (entered.load() < kSends) std::this_thread::yield();
  // The peer goes away; shutdown closes the queue while sends still wait.
  (void)r.client_socket->Close();
  std::vector<bool> done(kSends, false);
  int closed = 0, failed_writes = 0;
  // Takes the result of one send and counts which of the two expected errors it is. Success is a
  // failure of the test here, and a future may be read once, hence the done flags.
  auto take = [&](size_t i) {
    done[i] = true;
    auto st = sends[i].get();
    ASSERT_FALSE(st);
    if (st.error().text() == "connection closed")
      ++closed;
    else if (st.error().text() == "failed to send message via WebSocket: write: broken pipe")
      ++failed_writes;
    else
      ADD_FAILURE() << st.error().text();
  };
  // Those refused answer within the shutdown's 2 s bound, writes still held.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The test still holds the writes in this loop, so the three refusals must come from the
  // shutdown and not from HoldWrites(false). Polling 5 ms at a time finds them in whatever order
  // they finish.
  while (closed < 3 && std::chrono::steady_clock::now() < deadline)
    for (size_t i = 0; i < sends.size(); ++i)
      if (!done[i] && sends[i].wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) take(i);
  EXPECT_GE(closed, 3);
  r.server_socket->HoldWrites(false);
  for (size_t i = 0; i < sends.size(); ++i)
    if (!done[i]) take(i);
  EXPECT_EQ(closed + failed_writes, kSends);
  ASSERT_EQ(r.served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(SecureChannel, AgentRequests) {
  LogCapture log;
  auto r = serve();
  // The call blocks until the peer replies, and the peer's part is played by the test's own thread
  // below.
  auto asked = std::async(std::launch::async, [&] {
    return r.conn->EnqueueRequestWithReplyAndWait({"page", "ask"}, std::string("q"));
  });
  auto frame = r.peer->NextFrame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->tag, requestTag);
  Request got;
  ASSERT_TRUE(base::msgpack::decode(frame->body, got));
  // The agent numbers its own requests from 1; the note below gets 2, although it expects no
  // reply.
  EXPECT_EQ(got.ID, 1u);
  EXPECT_EQ(got.Type.String(), "page:ask");
  ASSERT_TRUE(
      r.peer->Send(replyTag, Reply{got.ID, base::as_bytes(base::msgpack::encode(std::string("a"))), false, nullptr}));
  auto reply = asked.get();
  ASSERT_TRUE(reply) << reply.error().text();
  std::string a;
  ASSERT_TRUE(reply->ExtractPayload(a));
  EXPECT_EQ(a, "a");
  EXPECT_EQ(reply->conn, r.conn);

  // Returns without a reply: the peer sends none for this request.
  ASSERT_TRUE(r.conn->EnqueueRequestAndWait({"page", "note"}, int64_t{0}));
  auto note = r.peer->NextFrame();
  ASSERT_TRUE(note);
  ASSERT_TRUE(base::msgpack::decode(note->body, got));
  EXPECT_EQ(got.ID, 2u);

  ASSERT_TRUE(r.peer->Send(replyTag, Reply{99, {}, false, nullptr}));
  // The reader handles that reply on its own thread: wait for its log line
  // before the connection is closed under it.
  test_support::waitUntil([&] { return log.has("got unwanted reply for request 99"); });
  // A failed write reaches the waiter.
  r.server_socket->fail_writes = true;
  // A request that could not be sent gets no reply, so the waiter has to hear of the failed write
  // instead.
  auto failed = r.conn->EnqueueRequestWithReplyAndWait({"page", "ask"}, int64_t{3});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to send message via WebSocket: write: broken pipe");
  r.server_socket->fail_writes = false;
  (void)r.conn->Close();
  (void)r.served.get();
  std::string text = log.text();
  EXPECT_NE(text.find("got unwanted reply for request 99"), std::string::npos);
  EXPECT_NE(text.find("conn 3: error sending message of type requesttag: failed to send message via websocket"),
            std::string::npos);
}

// Sealing and writing must keep the same order: the peer's opener advances its nonce per frame, so
// frames written in another order than they were sealed would not open. 8 threads of 50 chunks
// give 400 frames to check.
TEST_F(SecureChannel, ManyWritersOneSocket) {
  auto r = serve();
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(r.conn->EnqueueStreamChunkAndWait(
            StreamChunk{static_cast<uint32_t>(t), base::as_bytes(std::to_string(i)), chunkData}));
    });
  // Expected number per stream. A writer waits for its chunk before sending the next, so its own
  // chunks stay in order; those of different writers may mix.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto c = r.peer->NextChunk();  // every frame opens in order
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(std::string(base::as_text(*c->Content)), std::to_string(next[c->StreamID]++));
  }
  for (auto& w : writers) w.join();
  (void)r.conn->Close();
  (void)r.served.get();
}

// At most Workers requests run at once; later ones wait their turn, and
// while the queue of waiting ones is full the reader reads nothing more.
TEST_F(SecureChannel, RequestsPastTheWorkersWaitAndAFullQueueHoldsReading) {
  auto gate = std::make_shared<Gate>();
  handlers_["gate"] = gate;
  limits_.Workers = 2;
  limits_.QueuedRequests = 2;
  auto r = serve();
  ChannelPeer& peer = *r.peer;
  // Two run, two wait, the fifth holds the reader: the chunk after it is
  // read (and refused) only once a worker has taken a waiting request.
  for (uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(peer.Send(requestTag, request(id, "gate:hold")));
  ASSERT_TRUE(peer.Send(streamTag, StreamChunk{99, base::as_bytes(base::msgpack::encode(int64_t{1})), chunkData}));
  ASSERT_TRUE(gate->WaitHeld(2));
  // The reader has taken the five requests and stops before the chunk.
  test_support::waitUntil([&] { return r.server_socket->Unread() <= 1; });
  // The wait above accepts fewer as well; exactly one left shows that the reader has not gone on
  // to the chunk.
  EXPECT_EQ(r.server_socket->Unread(), 1u);
  EXPECT_EQ(gate->Held(), 2u);
  gate->Open();
  // Receive() and not NextReply(), which would set other frames aside and hide the order: the
  // first frame out must be a reply, not the refusal of the chunk.
  auto first = peer.Receive();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->tag, replyTag);
  // Two workers may finish in either order, so IDs are collected in a set.
  std::set<uint32_t> replied;
  Reply reply;
  ASSERT_TRUE(DecodeReply(first->body, reply));
  replied.insert(reply.RequestID);
  while (replied.size() < 5) {
    auto next = peer.NextReply();
    ASSERT_TRUE(next) << next.error().text();
    std::string text;
    ASSERT_TRUE(AgentCodec().Decode(next->Payload, text));
    EXPECT_EQ(text, "passed");
    replied.insert(next->RequestID);
  }
  EXPECT_EQ(replied, (std::set<uint32_t>{1, 2, 3, 4, 5}));
  // The refusal may have come between the replies; NextChunk looks through the frames kept by
  // NextReply first.
  auto refused = peer.NextChunk();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StreamID, 99u);
  EXPECT_EQ(vm_error_of(*refused).Code, "stream-dne");
  EXPECT_EQ(gate->Most(), 2u);
  EXPECT_EQ(call(peer, 6, "fs:after"), "fs:after");
  (void)r.conn->Close();
  (void)r.served.get();
}

// A thread that cannot be started is an answer, never the end of the
// process; the connection reads on.
TEST_F(SecureChannel, AWorkerThatCannotStartIsAnAnsweredError) {
  std::atomic<int> starts{0};
  std::atomic<bool> refuse{true};
  start_thread_ = [&](base::TaskGroup& group, std::function<void()> fn) {
    // fetch_add returns the old count, so the first start sees 0 and passes; later ones throw
    // until refuse is cleared.
    if (starts.fetch_add(1) > 0 && refuse.load()) throw no_thread();  // Serve's own worker starts
    group.spawn(std::move(fn));
  };
  auto r = serve();
  const std::string refused = ": cannot start a worker: thread: Resource temporarily unavailable";
  EXPECT_EQ(call(*r.peer, 1, "fs:x"), "error [request-not-started]: fs:x" + refused);
  EXPECT_EQ(call(*r.peer, 2, "drives:list"), "error [request-not-started]: drives:list" + refused);
  refuse = false;
  EXPECT_EQ(call(*r.peer, 3, "fs:x"), "fs:x");
  (void)r.conn->Close();
  (void)r.served.get();

  // Without even a first worker, Serve ends with the reason.
  start_thread_ = [](base::TaskGroup&, std::function<void()>) { throw no_thread(); };
  // The handshake needs no worker and succeeds; the failure comes from Serve().
  auto none = serve();
  EXPECT_EQ(none.served.get().text(), "cannot start a worker: thread: Resource temporarily unavailable");
  auto closed = none.peer->Receive();
  ASSERT_FALSE(closed);
  EXPECT_EQ(CloseCode(closed.error()), 1001);
}

// Streams open for the peer's chunks are capped per connection, the
// agent's own included; a write-only stream takes no place.
TEST_F(SecureChannel, StreamsPastTheLimitAreRefused) {
  limits_.Streams = 2;
  auto r = serve();
  ChannelPeer& peer = *r.peer;
  auto open = [&](uint32_t id) {
    return peer.Send(streamTag, StreamChunk{id, base::as_bytes("uuid-" + std::to_string(id)), chunkOpen});
  };
  ASSERT_TRUE(open(1));
  ASSERT_TRUE(open(2));
  ASSERT_TRUE(open(3));
  auto refused = peer.NextChunk();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StreamID, 3u);
  // Both bits are set: the refusal gives a reason and leaves nothing open under the ID.
  EXPECT_EQ(refused->Status, chunkError | chunkClose);
  VMError e = vm_error_of(*refused);
  EXPECT_EQ(e.Code, "stream-limit");
  EXPECT_EQ(e.Message, "[stream-limit]: stream 3 refused: 2 streams open");
  EXPECT_EQ(call(peer, 10, "fs:x"), "fs:x");  // every chunk before it was handled
  EXPECT_TRUE(r.conn->GetStream(1) && r.conn->GetStream(2));
  EXPECT_FALSE(r.conn->GetStream(3));
  auto mine = r.conn->MakeStream(20, StreamBidirectional);
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().text(), "[stream-limit]: stream 20 refused: 2 streams open");
  ASSERT_TRUE(r.conn->MakeStream(21, StreamWriteOnly));
  // Once the peer closes one, another fits.
  ASSERT_TRUE(peer.Send(streamTag, StreamChunk{1, std::nullopt, chunkClose}));
  ASSERT_TRUE(open(3));
  EXPECT_EQ(call(peer, 11, "fs:y"), "fs:y");
  EXPECT_TRUE(r.conn->GetStream(3));
  (void)r.conn->Close();
  (void)r.served.get();
}

// A stream keeps at most StreamBytes unread: the chunk past that ends it
// for both sides; other streams and requests go on.
TEST_F(SecureChannel, AStreamPastItsBufferIsEndedBothWays) {
  auto value = [](char c) { return base::as_bytes(AgentCodec().Encode(std::string(20, c))); };
  const size_t cost = StreamBuffer::kChunkCost + value('a').size();
  // A kept chunk is charged its content plus the fixed kChunkCost, so a limit of 2 * cost holds
  // exactly two of these chunks and the third one goes past it.
  limits_.StreamBytes = 2 * cost;
  auto r = serve();
  ChannelPeer& peer = *r.peer;
  for (uint32_t id : {4u, 5u}) ASSERT_TRUE(peer.Send(streamTag, StreamChunk{id, std::nullopt, chunkOpen}));
  // Waits until both open chunks are handled, as GetStream would find nothing before that.
  EXPECT_EQ(call(peer, 1, "fs:x"), "fs:x");
  // This reference keeps the stream readable after the connection has dropped it.
  auto unread = r.conn->GetStream(4);
  ASSERT_TRUE(unread);
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(peer.Send(streamTag, StreamChunk{4, value(c), chunkData}));
  auto refused = peer.NextChunk();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StreamID, 4u);
  EXPECT_EQ(refused->Status, chunkError | chunkClose);
  EXPECT_EQ(vm_error_of(*refused).Message,
            fmt::format("[stream-overflow]: stream 4: more than {} bytes unread", 2 * cost));
  // Its reader gets what was kept, then the overflow.
  std::string got;
  for (char c : {'a', 'b'}) {
    ASSERT_TRUE(unread->ReceiveMessage(got));
    EXPECT_EQ(got, std::string(20, c));
  }
  // The third chunk, 'c', was not kept: after a and b the reader gets the error in its place.
  EXPECT_EQ(unread->ReceiveMessage(got).error().code(), "stream-overflow");
  // It is gone; stream 5 still takes chunks.
  ASSERT_TRUE(peer.Send(streamTag, StreamChunk{4, value('d'), chunkData}));
  auto gone = peer.NextChunk();
  ASSERT_TRUE(gone);
  EXPECT_EQ(vm_error_of(*gone).Code, "stream-dne");
  ASSERT_TRUE(peer.Send(streamTag, StreamChunk{5, value('e'), chunkData}));
  EXPECT_EQ(call(peer, 2, "fs:y"), "fs:y");
  auto other = r.conn->GetStream(5);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->ReceiveMessage(got));
  EXPECT_EQ(got, std::string(20, 'e'));
  (void)r.conn->Close();
  (void)r.served.get();
}

}  // namespace
}  // namespace vmcontrol::connection::secureconn
