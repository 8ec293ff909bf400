// Coded errors, the wire form of errors, request errors and how a service
// answers a request.
#include <gtest/gtest.h>

#include "agentcore/util/errors.h"
#include "vmcontrol/connection/connection.h"
#include "vmcontrol/fake_conn.h"
#include "vmcontrol/util/panic.h"

namespace vmcontrol::connection {

using agentcore::connection::AgentCodec;
using agentcore::connection::AsError;
using agentcore::connection::BackendClient;
using agentcore::connection::ByteString;
using agentcore::connection::ExtractBytes;
using agentcore::connection::MorvaneClientFromContext;
using agentcore::connection::Session;
using agentcore::connection::SessionFromContext;
using agentcore::connection::StreamMakerFromContext;
using agentcore::connection::StreamWriteOnly;
using agentcore::connection::ToVMError;
using agentcore::connection::UserInfo;
using agentcore::connection::VMError;

namespace {

using testing::FakeConn;
using namespace agentcore::permissions;

// CodedErrorf makes two layers: the outer one holds the code and puts it in brackets before the
// text, the inner one is the bare message, reached as the cause. ErrorCode answers "unknown" for
// the inner layer, and the chain ends there.
TEST(CodedErrors, Forms) {
  base::Error e = agentcore::util::CodedErrorf("x", "plain");
  EXPECT_EQ(e.text(), "[x]: plain");
  EXPECT_EQ(agentcore::util::ErrorCode(e), "x");
  const base::Error* cause = agentcore::util::CauseOpt(e);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->text(), "plain");
  EXPECT_EQ(agentcore::util::ErrorCode(*cause), "unknown");
  EXPECT_EQ(agentcore::util::CauseOpt(*cause), nullptr);

  // No error in gives no error out, so a caller can pass an optional error through without testing
  // it first.
  EXPECT_FALSE(agentcore::util::WithCode("x", std::nullopt));
  EXPECT_EQ(agentcore::util::WithCode("y", base::Error("z"))->text(), "[y]: z");
  // Codes nest, outer first.
  EXPECT_EQ(agentcore::util::CodedError("outer", agentcore::util::CodedErrorf("inner", "m")).text(),
            "[outer]: [inner]: m");
  EXPECT_EQ(agentcore::util::ErrorCode(base::Error("no code")), "unknown");
  // A context wrap answers no Cause and carries no code of its own.
  base::Error wrapped = base::Error::wrap("while doing", e);
  EXPECT_EQ(agentcore::util::ErrorCode(wrapped), "unknown");
  EXPECT_EQ(agentcore::util::CauseOpt(wrapped), nullptr);
}

// RunError keeps both outputs of the command in its text; the empty stdout still leaves its label,
// hence the two spaces before STDERR. AsRunError gives the raw bytes back apart from the text.
TEST(CodedErrors, RunError) {
  base::Error r = agentcore::util::RunError(base::Error("exit status 1"), {}, base::as_bytes("denied"));
  EXPECT_EQ(r.text(), "command failed with message: exit status 1: STDOUT:  STDERR: denied");
  EXPECT_EQ(agentcore::util::ErrorCode(r), "unknown");
  ASSERT_NE(agentcore::util::CauseOpt(r), nullptr);
  EXPECT_EQ(agentcore::util::CauseOpt(r)->text(), "exit status 1");
  ASSERT_NE(agentcore::util::AsRunError(r), nullptr);
  EXPECT_EQ(std::string(base::as_text(agentcore::util::AsRunError(r)->Stderr)), "denied");
}

// Table of the request errors with their code and exact text. The cause given to BadPayload stays
// out of the text, while ServiceStartFailed appends its own. Two missing permissions change the
// wording to the plural, and PanicOnRequest strips addresses from the trace it is given.
TEST(RequestErrors, Texts) {
  NamespacedType t{"fs", "upload"};
  struct Case {
    base::Error err;
    const char* code;
    const char* text;
  } cases[] = {
      {BadRequestType(t), "unhandled-request-type", "[unhandled-request-type]: unhandled request type: fs:upload"},
      {BadPayload(t, base::Error("decode")), "bad-payload", "[bad-payload]: fs:upload: invalid payload"},
      {ServiceUnavailable(t), "service-unavailable", "[service-unavailable]: unavailable service: fs"},
      {ServiceStartFailed(t, base::Error("no db")), "service-failed",
       "[service-failed]: service fs encountered an error while starting: no db"},
      {PermissionDenied(t, PermFiles | PermUploadFiles), "permission-denied",
       "[permission-denied]: fs:upload: missing permissions: {PermFiles,PermUploadFiles}"},
      {PermissionDenied(t, PermUploadFiles), "permission-denied",
       "[permission-denied]: fs:upload: missing permission: {PermUploadFiles}"},
      {InsufficientRole(t, RoleManager), "role-insufficient",
       "[role-insufficient]: fs:upload: insufficient role, need RoleManager"},
      {PanicOnRequest("boom", "frames"), "panic-on-request",
       "[panic-on-request]: panicked while processing request with reason boom.\nStack trace: frames"},
      {PanicOnRequest("boom", "\n\t/opt/agent(+0x1a2b) [0x55d0c0ffee00]\n\t/opt/agent(_Z3runv+0x10) [0x55d0c0ffee10]"),
       "panic-on-request",
       "[panic-on-request]: panicked while processing request with reason boom.\nStack trace: "
       "\n\t/opt/agent\n\t/opt/agent(_Z3runv)"},
      {RestrictedAction(t), "restricted-action", "[restricted-action]: action is restricted: fs:upload"},
      {RequestDisabled(t), "request-disabled", "[request-disabled]: request fs:upload disabled by configuration"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(agentcore::util::ErrorCode(c.err), c.code) << c.text;
  }
}

// In a frame the bracketed address goes, and so does the +0x offset; the parentheses stay when a
// symbol name is left in them, and go when just the offset was inside. Text without either form,
// such as "?" or "frames", comes back unchanged.
TEST(StackWithoutAddresses, KeepsTheFramesDropsTheAddresses) {
  struct Case {
    const char* stack;
    const char* want;
  } cases[] = {
      {"\n\t/lib/libc.so.6(+0x29d90) [0x7f3a1c229d90]", "\n\t/lib/libc.so.6"},
      {"\n\t/opt/agent(_ZN4util3runEv+0x1f) [0x55d0c0ffee00]", "\n\t/opt/agent(_ZN4util3runEv)"},
      {"\n\t/opt/agent [0xDEADbeef]", "\n\t/opt/agent"},
      {"\n\t?", "\n\t?"},
      {"\n\t/opt/agent(_Z4f0x1v+0x2)", "\n\t/opt/agent(_Z4f0x1v)"},  // "0x" inside a name stays
      {"frames", "frames"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::StackWithoutAddresses(c.stack), c.want) << c.stack;
}

TEST(VMErrors, WireForm) {
  EXPECT_EQ(ToVMError(nullptr), nullptr);

  base::Error coded = agentcore::util::CodedErrorf("x", "plain");
  auto vm = ToVMError(&coded);
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Code, "x");
  EXPECT_EQ(vm->Message, "[x]: plain");
  // The two layers of the coded error become two VMErrors, so the bare message is the cause and
  // has none itself.
  ASSERT_TRUE(vm->Cause);
  EXPECT_EQ(vm->Cause->Code, "unknown");
  EXPECT_EQ(vm->Cause->Message, "plain");
  EXPECT_FALSE(vm->Cause->Cause);
  EXPECT_TRUE(vm->Data.is_nil());

  base::Error plain = base::Error::wrap("context", coded);
  // The text still shows [x] from the wrapped error, yet neither its code nor its cause is carried
  // over.
  auto p = ToVMError(&plain);
  EXPECT_EQ(p->Code, "unknown");
  EXPECT_EQ(p->Message, "context: [x]: plain");
  EXPECT_FALSE(p->Cause);

  // Only coded errors put a code on the wire: not a wrap that keeps one, nor
  // the base layer's codes, nor a code given to a plain error.
  base::Context cancelled = base::Context::with_cancel(base::Context::background());
  // Must come before the table is built, since cancelled.err() is evaluated there.
  cancelled.cancel();
  const std::pair<const char*, base::Error> uncoded[] = {
      {"wrap of a coded error", base::Error::wrap("context", coded)},
      {"end of stream", base::eof_error()},
      {"cancelled", cancelled.err()},
      {"plain error with a code", base::Error::wrapped_as("[x]: plain: cause", base::Error("cause")).with_code("x")},
  };
  for (const auto& [name, err] : uncoded) {
    // First make sure that the base layer does hold a code; otherwise "unknown" below would prove
    // nothing.
    ASSERT_FALSE(err.code().empty()) << name;
    EXPECT_EQ(ToVMError(&err)->Code, "unknown") << name;
  }

  // A VMError travels unchanged, its own cause and data included.
  VMError peer{"peer", "m", std::make_shared<VMError>(VMError{"c", "d", nullptr, {}}), base::msgpack::Value::str("x")};
  base::Error as_error = AsError(peer);
  EXPECT_EQ(as_error.text(), "[peer] m");
  EXPECT_EQ(agentcore::util::ErrorCode(as_error), "peer");
  EXPECT_EQ(agentcore::util::CauseOpt(as_error), nullptr);
  auto same = ToVMError(&as_error);
  // Comparing encoded bytes covers the code, message, nested cause and data in one check.
  EXPECT_EQ(base::msgpack::encode(*same), base::msgpack::encode(peer));
}

// The split is at the first colon: "a:b:c" gives "a" and "b:c". Empty halves are accepted, so ":"
// parses, and String() must give back the text that was parsed.
TEST(NamespacedType, Parse) {
  struct Case {
    const char* text;
    const char* ns;
    const char* target;
  } cases[] = {{"fs:list_dir", "fs", "list_dir"}, {"a:b:c", "a", "b:c"}, {":", "", ""}};
  for (const auto& c : cases) {
    auto t = NamespacedType::Parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Namespace, c.ns);
    EXPECT_EQ(t->Target, c.target);
    EXPECT_EQ(t->String(), c.text);
  }
  auto bad = NamespacedType::Parse("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid namespaced type 'abc': no colon found");
  // In a record it is one string.
  Request r;
  r.ID = 1;
  r.Type = {"fs", "x"};
  auto v = base::msgpack::parse(base::msgpack::encode(r));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("type")->bytes, "fs:x");
  EXPECT_EQ(base::json::write(base::json::encode(r.Type)), "\"fs:x\"");
}

TEST(ByteString, IsExtensionOne) {
  // In msgpack d5 starts an extension with two data bytes, the next 01 is the extension type, and
  // 01 02 are the data.
  EXPECT_EQ(base::hex_encode(base::msgpack::encode(ByteString({1, 2}))), "d5010102");
  ByteString b;
  ASSERT_TRUE(base::msgpack::decode(std::string("\xd5\x01\x01\x02", 4), b));
  EXPECT_EQ(b.Bytes(), (base::Bytes{1, 2}));
  // c4 starts a plain bin value, here with one byte. Decoding into a ByteString is strict and
  // refuses it, whereas ExtractBytes in the next test takes both forms.
  auto wrong = base::msgpack::decode(std::string("\xc4\x01\x01", 3), b);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "unsupported format for ByteString conversion: expected ByteString; got bytes");
}

TEST(ByteString, ExtractBytes) {
  using V = base::msgpack::Value;
  // Nil counts as empty bytes, not as an error.
  EXPECT_EQ(*ExtractBytes(V::nil()), base::Bytes{});
  EXPECT_EQ(*ExtractBytes(V::bin("\x05")), base::Bytes{5});
  EXPECT_EQ(*ExtractBytes(V::ext(1, "\x06")), base::Bytes{6});
  auto bad = ExtractBytes(V::integer(3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "could not extract bytes: expected []byte or ByteString; got uint64");
}

TEST(Reply, ExtractPayload) {
  Reply ok{7, base::as_bytes(base::msgpack::encode(std::string("v"))), false, nullptr};
  std::string s;
  ASSERT_TRUE(ok.ExtractPayload(s));
  EXPECT_EQ(s, "v");
  VMError e{"peer-code", "m", nullptr, {}};
  // With the error flag set the payload is read as a VMError, and its text becomes the failure;
  // the target s is not what gets decoded.
  Reply err{7, base::as_bytes(base::msgpack::encode(e)), true, nullptr};
  auto st = err.ExtractPayload(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "[peer-code] m");
  // 0x92 announces an array of two elements and then the data ends, so even the error itself
  // cannot be decoded; the message names the request ID instead of the peer's error.
  Reply broken{8, base::as_bytes(std::string("\x92", 1)), true, nullptr};
  st = broken.ExtractPayload(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to decode error reply for request 8: msgpack: unexpected end of document");
  Reply wrong{9, base::as_bytes(base::msgpack::encode(int64_t{1})), false, nullptr};
  st = wrong.ExtractPayload(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to decode reply for request 9: msgpack: cannot decode uint64 as string");
}

// Uses EXPECT since gtest's ASSERT macros need a function that returns void; on a failure the test
// goes on with whatever e holds.
VMError decode_error_reply(const Reply& r) {
  EXPECT_TRUE(r.IsError);
  VMError e;
  EXPECT_TRUE(AgentCodec().Decode(r.Payload, e));
  return e;
}

// The payload is 0xc1, a byte that no valid msgpack value starts with. Getting permission-denied
// and not bad-payload therefore shows that the check runs first. The message lists just the
// permissions that are missing: with PermFiles held, PermUploadFiles remains.
TEST(Request, PermissionsComeBeforeThePayload) {
  struct Case {
    Permission have;
    const char* message;
  } cases[] = {
      {PermNone, "[permission-denied]: fs:upload: missing permissions: {PermFiles,PermUploadFiles}"},
      {PermFiles, "[permission-denied]: fs:upload: missing permission: {PermUploadFiles}"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<FakeConn>(c.have);
    bool ran = false;
    std::string target;
    conn->MakeRequest(3, "fs:upload", "\xc1").ExtractAndProceed(target, PermFiles | PermUploadFiles, [&] {
      ran = true;
      return base::Status{};
    });
    EXPECT_FALSE(ran);
    ASSERT_EQ(conn->replies.size(), 1u);
    EXPECT_EQ(conn->replies[0].RequestID, 3u);
    EXPECT_EQ(decode_error_reply(conn->replies[0]).Message, c.message);
  }
}

TEST(Request, BadPayloadRunsNoWork) {
  auto conn = std::make_shared<FakeConn>();
  bool ran = false;
  std::string target;
  // An integer is valid msgpack but does not fit the std::string target, so decoding fails and the
  // closure is skipped.
  conn->MakeRequest(4, "fs:x", base::msgpack::encode(int64_t{1})).ExtractAndProceed(target, PermNone, [&] {
    ran = true;
    return base::Status{};
  });
  EXPECT_FALSE(ran);
  ASSERT_EQ(conn->replies.size(), 1u);
  VMError e = decode_error_reply(conn->replies[0]);
  EXPECT_EQ(e.Code, "bad-payload");
  EXPECT_EQ(e.Message, "[bad-payload]: fs:x: invalid payload");
}

// Runs four ways to answer on one connection, then checks the replies by position; the requests
// are handled within the calls, so the order of replies is that of the calls.
TEST(Request, Replies) {
  auto conn = std::make_shared<FakeConn>();
  // Neither result nor error: the single nil.
  conn->MakeRequest(1, "a:b", "").CheckPermsAndProceed(PermNone, [] { return base::Status{}; });
  // A result.
  std::string in;
  // The closure reads in, which is filled from the payload before it runs: "x" comes back as "xy".
  conn->MakeRequest(2, "a:b", base::msgpack::encode(std::string("x")))
      .ExtractAndProceed(in, PermUsers, [&]() -> base::Result<std::string> { return in + "y"; });
  // A plain error: code "unknown", no cause.
  conn->MakeRequest(3, "a:b", "").CheckPermsAndProceed(PermNone, [] { return base::Status(base::fail("nope")); });
  // A VMError: sent as it is.
  VMError peer{"p", "q", nullptr, base::msgpack::Value::integer(5)};
  conn->MakeRequest(4, "a:b", "").Error(AsError(peer));

  ASSERT_EQ(conn->replies.size(), 4u);
  EXPECT_FALSE(conn->replies[0].IsError);
  // 0xc0 is nil in msgpack.
  EXPECT_EQ(conn->replies[0].Payload, base::Bytes{0xc0});
  EXPECT_EQ(std::string(base::as_text(conn->replies[1].Payload)), base::msgpack::encode(std::string("xy")));
  VMError plain = decode_error_reply(conn->replies[2]);
  EXPECT_EQ(plain.Code, "unknown");
  EXPECT_EQ(plain.Message, "nope");
  EXPECT_FALSE(plain.Cause);
  EXPECT_EQ(std::string(base::as_text(conn->replies[3].Payload)), base::msgpack::encode(peer));
}

// A request's context carries the session, the backend client and a stream maker bound to this
// request: the stream it makes has ID 11, like the request. A context without them yields null or
// an empty maker, not a failure.
TEST(Request, Context) {
  auto conn = std::make_shared<FakeConn>();
  conn->client = std::make_shared<BackendClient>();
  Request r = conn->MakeRequest(11, "a:b", "");
  base::Context ctx = r.Context();
  EXPECT_EQ(SessionFromContext(ctx), conn->GetSession());
  EXPECT_EQ(MorvaneClientFromContext(ctx), conn->client);
  auto maker = StreamMakerFromContext(ctx);
  ASSERT_TRUE(maker);
  auto s = (*maker)(StreamWriteOnly);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ID(), 11u);
  EXPECT_FALSE(ctx.done());
  base::Context empty = base::Context::background();
  EXPECT_EQ(SessionFromContext(empty), nullptr);
  EXPECT_EQ(MorvaneClientFromContext(empty), nullptr);
  EXPECT_FALSE(StreamMakerFromContext(empty));
}

// A user without permissions still has PermNone, as it asks for nothing. Managing depends on the
// role and is checked here before permissions are set, so Role(2) alone is enough.
TEST(Session, Rights) {
  Session s;
  s.User = std::make_shared<UserInfo>();
  EXPECT_TRUE(s.HasPermission(PermNone));
  EXPECT_FALSE(s.HasPermission(PermUsers));
  EXPECT_FALSE(s.CanManage());
  s.User->Role = Role(2);
  EXPECT_TRUE(s.CanManage());
  s.User->Permissions = PermAll;
  EXPECT_TRUE(s.HasPermission(PermSFTP | PermUsers));
}

TEST(Session, WireForms) {
  UserInfo u;
  u.ID = "u";
  auto v = base::msgpack::parse(base::msgpack::encode(u));
  ASSERT_TRUE(v);
  // Empty groups are left out of the record, while an unset addedAt is still written.
  EXPECT_EQ(v->find("groups"), nullptr);
  ASSERT_NE(v->find("addedAt"), nullptr);
  // Extension type -1 is msgpack's timestamp.
  EXPECT_EQ(v->find("addedAt")->ext_type, -1);
  Session s;
  s.ID = "secret-session";
  s.User = std::make_shared<UserInfo>(u);
  auto sv = base::msgpack::parse(base::msgpack::encode(s));
  ASSERT_TRUE(sv);
  // A fixed count makes the test fail as soon as a further field of the session reaches the wire.
  EXPECT_EQ(sv->entries.size(), 3u);
  EXPECT_EQ(sv->entries[0].first.bytes, "connected");
  EXPECT_EQ(sv->find("user")->find("id")->bytes, "u");
}

}  // namespace
}  // namespace vmcontrol::connection
