// Each assembled service's method list, documentation and dispatch agree:
// every listed target is answered by its own step (but the ones the service
// lists without serving), every documented target is listed, "documentation"
// answers the documentation itself, and an unknown target is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "vmcontrol/fake_conn.h"
#include "vmcontrol/handlers/access_directories.h"
#include "vmcontrol/handlers/drives.h"
#include "vmcontrol/handlers/fs.h"
#include "vmcontrol/storage/store.h"
#include "vmserver/services.h"

namespace vmserver {
namespace {

namespace conn = vmcontrol::connection;
namespace handlers = vmcontrol::handlers;

// H cannot be deduced and must be named by the caller. The lambda holds the shared pointer, so the
// handler lives as long as the function, and the cast throws if the table has a handler of another
// type under that name.
template <class H>
std::function<handlers::DocumentationMap()> documentationOf(const std::shared_ptr<conn::Handler>& h) {
  return [h] { return dynamic_cast<H&>(*h).Documentation(); };
}

// EXPECT is used because ASSERT cannot appear in a function that returns a value. If decoding
// fails, the caller still gets an error object and the test goes on.
agentcore::connection::VMError errorOf(const conn::Reply& r) {
  agentcore::connection::VMError e;
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(agentcore::connection::AgentCodec().Decode(r.Payload, e));
  return e;
}

TEST(HandlerTables, MethodsDocumentationAndDispatchAgreeForEveryService) {
  auto root = std::filesystem::path(::testing::TempDir()) / ("tables" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto n = std::to_string(::getpid());
  auto store = vmcontrol::storage::MakeStoreForZorurud("file:tblp" + n + "?mode=memory&cache=shared",
                                                       "file:tblm" + n + "?mode=memory&cache=shared", nullptr);
  ASSERT_TRUE(store) << store.error().text();
  auto owner = std::make_shared<agentcore::users::UserInfo>();
  owner->ID = "owner-1";
  owner->AccountName = "owner";
  ServicesOptions o;
  o.environment = DefaultServicesEnvironment({{'C', root.string()}});
  o.core.domainLookup = [] { return std::string(); };
  // A request that tries to end the process becomes a test failure here and does not take the
  // whole test run down.
  o.core.exitProcess = [](int) { ADD_FAILURE() << "a request ended the process"; };
  auto services = NewServices(*store, owner, "backend.test", std::move(o));
  const auto& table = services->Handlers;

  // The exceptions are exact in both directions: a listed target that loses its documentation
  // fails the test, and so does an excepted one that gains it or starts to be served.
  struct Case {
    std::string ns;
    std::function<handlers::DocumentationMap()> documentation;
    bool answersDocumentation;
    std::set<std::string> unserved;      // listed, answered as unknown
    std::set<std::string> undocumented;  // listed, not in the documentation
  };
  const Case cases[] = {
      {"core", documentationOf<handlers::CoreHandler>(table.at("core")), true, {}, {}},
      {"drives", documentationOf<handlers::DriveHandler>(table.at("drives")), false, {"trim"}, {}},
      {"fs", documentationOf<handlers::FSHandler>(table.at("fs")), true, {"reset_drive"},
       {"create", "create_elevated", "write", "write_elevated", "reset_drive"}},
      {"accessDirectories", documentationOf<handlers::AccessDirectoriesHandler>(table.at("accessDirectories")), true,
       {}, {}},
      {"um", documentationOf<handlers::UserManagementHandler>(table.at("um")), true, {}, {}},
  };
  // Comparing the two sets of names makes a service added to the table fail here until it has a
  // case of its own.
  std::set<std::string> covered;
  for (const auto& c : cases) covered.insert(c.ns);
  std::set<std::string> assembled;
  for (const auto& [name, handler] : table) assembled.insert(name);
  EXPECT_EQ(covered, assembled);

  // A caller without any bit: every served target answers with its own
  // refusal or result, never "unhandled-request-type", and nothing changes.
  struct Sent {
    const Case* c;
    std::string target;
    std::shared_ptr<vmcontrol::testing::FakeConn> conn;
  };
  std::vector<Sent> sent;
  for (const auto& c : cases) {
    auto& handler = *table.at(c.ns);
    std::vector<std::string> targets = handler.Methods();
    targets.push_back("documentation");
    targets.push_back("nope");
    for (const auto& t : targets) {
      // A fresh connection for each request means its reply list can hold nothing but the answer
      // to that one target.
      auto fake = std::make_shared<vmcontrol::testing::FakeConn>(agentcore::permissions::PermNone);
      handler.Handle(fake->MakeRequest(9, c.ns + ":" + t, ""));
      // The stored pointer refers to an element of the cases array, which outlives this list.
      sent.push_back({&c, t, fake});
    }
  }
  // "um" answers on its worker; Stop serves what the worker took.
  dynamic_cast<handlers::UserManagementHandler&>(*table.at("um")).Stop();

  // Replies are looked at only from here on, after Stop. Before it, those of "um" could still be
  // missing or in the middle of being written.
  for (const auto& c : cases) {
    auto methods = table.at(c.ns)->Methods();
    std::set<std::string> listed(methods.begin(), methods.end());
    // The set drops repeats, so a target listed twice makes it smaller than the vector.
    EXPECT_EQ(listed.size(), methods.size()) << c.ns << ": a target listed twice";
    EXPECT_FALSE(listed.count("documentation")) << c.ns;
    std::set<std::string> documented, notDocumented;
    for (const auto& [name, doc] : c.documentation()) {
      documented.insert(name);
      EXPECT_TRUE(listed.count(name)) << c.ns << ":" << name << " is documented but not listed";
    }
    for (const auto& m : methods)
      if (!documented.count(m)) notDocumented.insert(m);
    EXPECT_EQ(notDocumented, c.undocumented) << c.ns;
  }
  for (const auto& s : sent) {
    const std::string type = s.c->ns + ":" + s.target;
    // One reply exactly: none would mean a dropped request, two a target answered by more than one
    // step. Being fatal, it also guards the index below.
    ASSERT_EQ(s.conn->replies.size(), 1u) << type;
    const auto& reply = s.conn->replies[0];
    // Three ways to be unknown: the made-up "nope", a listed target such as "fs:reset_drive", and
    // "drives:documentation", since that service does not answer for its documentation.
    const bool unknown = s.target == "nope" || s.c->unserved.count(s.target) ||
                         (s.target == "documentation" && !s.c->answersDocumentation);
    if (unknown) {
      auto e = errorOf(reply);
      EXPECT_EQ(e.Code, "unhandled-request-type") << type;
      // The text repeats the code in brackets and ends with the full type, service prefix
      // included, as in "um:nope".
      EXPECT_EQ(e.Message, "[unhandled-request-type]: unhandled request type: " + type);
    } else if (s.target == "documentation") {
      EXPECT_FALSE(reply.IsError) << type;
      // Encoded bytes are compared, so the reply must match the documentation in order as well as
      // in content.
      EXPECT_EQ(reply.Payload, base::as_bytes(agentcore::connection::AgentCodec().Encode(s.c->documentation())))
          << type;
    } else if (reply.IsError) {
      // A caller without permissions may well be refused; any error will do except the one that
      // says the target is unknown.
      EXPECT_NE(errorOf(reply).Code, "unhandled-request-type") << type;
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vmserver
