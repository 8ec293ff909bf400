/*
 * Tests the backend client from its construction to the errors it hands back, mostly against a
 * fake backend. In those tests rule() scripts the reply for a path or prefix, a client method is
 * called, and requests() shows what was sent. fake().reset() drops the rules, the recorded
 * requests and the counters, so a test that resets midway must lay down its rules again, and its
 * VM too if it logs in. The first part covers addresses, paths, reply decoding and error texts;
 * the second covers which session cookie is sent and when the session is renewed.
 */
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.h"
#include "morvane/fixture.h"

namespace morvane::testing {
namespace {

using base::json::Value;
using std::chrono::seconds;

TEST(ClientConstruction, BaseURLRules) {
  struct Case {
    ClientOptions opts;
    std::string base, ws, error;
  };
  // BaseURL wins over Host and UseHTTP; with Host alone the scheme is https unless UseHTTP is set.
  // One trailing slash is dropped, but a path, a second slash or an upper-case scheme is refused,
  // and a path in Host fails in the same way. The WebSocket address follows the scheme: https
  // gives wss and http gives ws.
  std::vector<Case> cases = {
      {{.BaseURL = "https://h.example:8443/"}, "https://h.example:8443", "wss://h.example:8443", ""},
      {{.BaseURL = "http://h.example"}, "http://h.example", "ws://h.example", ""},
      {{.Host = "other", .UseHTTP = true, .BaseURL = "https://h.example"}, "https://h.example", "wss://h.example", ""},
      {{.Host = "h.example:81", .UseHTTP = true}, "http://h.example:81", "ws://h.example:81", ""},
      {{.Host = "h.example"}, "https://h.example", "wss://h.example", ""},
      {{.BaseURL = "https://h.example/api"}, "", "", "Invalid BaseURL"},
      {{.BaseURL = "https://h.example//"}, "", "", "Invalid BaseURL"},
      {{.BaseURL = "HTTPS://h.example"}, "", "", "Invalid BaseURL"},
      {{.Host = "h.example/api"}, "", "", "Invalid BaseURL"},
      {{}, "", "", "morvane: no host specified for client"},
  };
  for (const auto& c : cases) {
    auto client = newClientImpl(c.opts);
    if (!c.error.empty()) {
      ASSERT_FALSE(client) << c.opts.BaseURL << c.opts.Host;
      EXPECT_EQ(client.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ((*client)->morvaneBaseURL(), c.base);
    EXPECT_EQ((*client)->morvaneBaseWSURL(), c.ws);
  }
}

TEST(ClientConstruction, CookieNameAndChunkWindow) {
  struct Case {
    std::string cookie, session_cookie;
    int64_t window;
    std::string want_cookie;
    int64_t want_window;
  };
  // SessionCookieName goes before CookieName, and MV_AUTH is used when both are empty. A window of
  // 0 or below becomes 4; positive values such as 1 and 9 are kept.
  for (const auto& c : std::vector<Case>{{"", "", 0, "MV_AUTH", 4},
                                         {"A", "", -3, "A", 4},
                                         {"A", "B", 1, "B", 1},
                                         {"", "B", 9, "B", 9}}) {
    auto client = newClientImpl(
        {.Host = "h", .ChunkWindow = c.window, .CookieName = c.cookie, .SessionCookieName = c.session_cookie});
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->sessionCookieName(), c.want_cookie);
    EXPECT_EQ((*client)->chunkWindow(), c.want_window);
  }
}

TEST(ClientConstruction, PathsGetALeadingSlash) {
  auto c = newClientImpl({.BaseURL = "https://h.example/"});
  ASSERT_TRUE(c);
  // The base address has lost its trailing slash, so "users" needs one put in front, while
  // "/users" must not get a second.
  auto a = (*c)->newRequest(base::Context::background(), "GET", "users", nullptr);
  auto b = (*c)->newRequest(base::Context::background(), "GET", "/users", nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->url, "https://h.example/users");
  EXPECT_EQ(a->url, b->url);
}

TEST(PathTemplates, EscapeSegmentsAndQueryValues) {
  // %s escapes its value as one path segment: a slash inside it becomes %2F and cannot add a
  // segment, and a question mark becomes %3F and cannot start the query.
  EXPECT_EQ(formatPath("/users/%s/publickey", {"a/b?c d"}), "/users/a%2Fb%3Fc%20d/publickey");
  EXPECT_EQ(formatPath("/users?all=%t&short=%t", {true, false}), "/users?all=true&short=false");
  EXPECT_EQ(formatPath("/backups/domains/%s/backups/%d/count", {"d", int64_t{-3}}), "/backups/domains/d/backups/-3/count");
  // %q escapes for the query instead, where a space becomes a plus sign and an ampersand %26, so
  // the value cannot begin another parameter.
  EXPECT_EQ(formatPath("/x?f=%q", {"a b&c"}), "/x?f=a+b%26c");
  // The replacement is "[redacted]" in percent escapes. Only the session's value changes; the
  // other parameter stays readable.
  EXPECT_EQ(redactURL("https://h/users/security-params?session=abc%2F1&x=1"),
            "https://h/users/security-params?session=%5Bredacted%5D&x=1");
}

class RequestRoad : public BackendTest {};

TEST_F(RequestRoad, RoutesEscapeArgumentsAndSendBodies) {
  auto c = client();
  // Answers whatever has no rule of its own with an empty object. The rules after it serve the
  // calls for which that would not do: a list must be an array, and the restore gets a 204 without
  // a body.
  rule({{"prefix", "/"}, {"responses", {{{"status", 200}, {"json", Value::object()}}}}});
  rule({{"prefix", "/users?"}, {"responses", {{{"status", 200}, {"json", Value::array()}}}}});
  rule({{"path", "/users"}, {"method", "GET"}, {"responses", {{{"status", 200}, {"json", Value::array()}}}}});
  rule({{"path", "/backups/domains/d1/backups/2/users/restore"}, {"responses", {{{"status", 204}}}}});
  ASSERT_TRUE(c->ListUsers(true, false));
  ASSERT_TRUE(c->RestoreAllBackupUsers("d1", int64_t{2}));
  ASSERT_TRUE(c->UpdateUser("a/b?c", UserChanges{.State = std::string("active")}));
  ASSERT_TRUE(c->GetUserSecurityParams(""));
  ASSERT_TRUE(c->GetUserSecurityParams("s e/c"));
  auto reqs = requests();
  // Exactly one request for each call, in the order of the calls, which the indexes below rely on.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].target, "/users?all=true&short=false");
  EXPECT_EQ(reqs[1].target, "/backups/domains/d1/backups/2/users/restore");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].target, "/users/a%2Fb%3Fc");
  // Only the field that was set is sent, so the other fields of the user are not touched by an
  // empty value.
  EXPECT_EQ(reqs[2].body, R"({"state":"active"})");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json; charset=utf-8");
  // A request without a body names no content type.
  EXPECT_EQ(reqs[0].header("Content-Type"), "");
  // An empty session leaves out the whole query, not just the value.
  EXPECT_EQ(reqs[3].target, "/users/security-params");
  EXPECT_EQ(reqs[4].target, "/users/security-params?session=s+e%2Fc");
}

TEST_F(RequestRoad, ErrorTextsAndCodes) {
  auto c = client();
  struct Case {
    Value response;
    std::string message, code;
  };
  // A JSON body supplies message and code. A body that is not JSON becomes the message itself,
  // with the code "unknown", while JSON without an error field gives an empty code; the two cases
  // can be told apart.
  std::vector<Case> cases = {
      {{{"status", 403}, {"json", {{"error", "not-allowed"}, {"message", "go away"}}}}, "go away", "not-allowed"},
      {{{"status", 500}, {"body", "plain failure"}}, "plain failure", "unknown"},
      {{{"status", 404}, {"json", {{"message", "no code"}}}}, "no code", ""},
  };
  for (const auto& cs : cases) {
    // Clears the rule of the case before, which is for the same path.
    ASSERT_TRUE(fake().reset());
    rule({{"path", "/users/settings"}, {"responses", {cs.response}}});
    auto r = c->GetUserSettings();
    ASSERT_FALSE(r);
    int status = cs.response["status"];
    EXPECT_EQ(r.error().text(), fmt::format("Request failed with url: {}/users/settings and with status: {}: {}",
                                            fake().https_url(), status, cs.message));
    // find() looks through the wrapping, so the status and the bare message can be had without
    // taking the long text apart.
    auto* er = r.error().find<ErrorResponse>();
    ASSERT_NE(er, nullptr);
    EXPECT_EQ(er->StatusCode(), status);
    EXPECT_EQ(er->ErrorCode(), cs.code);
    EXPECT_EQ(r.error().code(), cs.code) << "the backend's code is the error's, through the client's wrap";
    EXPECT_EQ(er->Error(), cs.message);
  }
}

TEST_F(RequestRoad, SessionInQueryIsRedactedFromErrors) {
  auto c = client();
  rule({{"path", "/users/security-params"}, {"responses", {{{"status", 400}, {"body", "bad"}}}}});
  auto r = c->GetUserSecurityParams("top-secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Request failed with url: " + fake().https_url() +
                                  "/users/security-params?session=%5Bredacted%5D and with status: 400: bad");
  // The request itself still carried the real value; the redaction is for the error text alone.
  EXPECT_EQ(requests()[0].query, "session=top-secret");

  // Nothing is expected to listen on port 1, so the connection is refused and there is no reply at
  // all. The address then gets into the text by another way than above, as part of a transport
  // error, and must be redacted there too.
  auto dead = newClientImpl({.BaseURL = "http://127.0.0.1:1"});
  ASSERT_TRUE(dead);
  auto t = (*dead)->GetUserSecurityParams("top-secret");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text().find("top-secret"), std::string::npos) << t.error().text();
  EXPECT_TRUE(t.error().text().starts_with("Get \"http://127.0.0.1:1/users/security-params?session=%5Bredacted%5D\": "))
      << t.error().text();
  // The kind of failure survives the rewriting of the text, so callers can still tell a refused
  // connection from others.
  auto* d = t.error().find<base::http::TransportErrorDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, base::http::TransportFailure::kRefused);
}

TEST_F(RequestRoad, DecodingFailuresOfAGoodReply) {
  auto c = client();
  // A 200 with an empty body is a failure for a call that expects a document, and its text is just
  // "EOF".
  rule({{"path", "/users/settings"}, {"responses", {{{"status", 200}, {"body", ""}}}}});
  rule({{"path", "/users/deleted"}, {"responses", {{{"status", 200}, {"json", Value::object()}}}}});
  auto empty = c->GetUserSettings();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "EOF");
  EXPECT_FALSE(c->ListDeletedUsers());  // an object where a list is expected
}

TEST_F(RequestRoad, AvatarRequestsGiveTheBareErrorResponse) {
  auto c = client();
  rule({{"path", "/users/u1/avatar"}, {"method", "DELETE"},
        {"responses", {{{"status", 404}, {"json", {{"error", "not-found"}, {"message", "no avatar"}}}}}}});
  rule({{"path", "/users/u1/avatar"}, {"method", "PUT"}, {"responses", {{{"status", 200}}}}});
  auto del = c->DeleteUserAvatar("u1");
  ASSERT_FALSE(del);
  // The avatar calls give the backend's message alone, without the address and status that the
  // JSON calls put in front. The status is still there in the ErrorResponse.
  EXPECT_EQ(del.error().text(), "no avatar");
  EXPECT_EQ(del.error().find<ErrorResponse>()->StatusCode(), 404);

  ASSERT_TRUE(c->UploadUserAvatar("u1", std::string("\x89PNG", 4)));
  // Index 1, because the DELETE above went to the same path and was recorded first.
  auto put = requests("/users/u1/avatar")[1];
  auto ctype = put.header("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/form-data; boundary="));
  // The boundary is not known beforehand, so it is taken from the header and used to build the
  // body expected below.
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(put.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"avatar\"\r\n" +
                          "Content-Type: application/octet-stream\r\n\r\n\x89PNG\r\n--" + boundary + "--\r\n");
  // The length covers the whole multipart body, with its boundaries and part headers, not just the
  // 4 bytes of the image.
  EXPECT_EQ(put.header("Content-Length"), std::to_string(put.body.size()));
}

// Reply bodies are read up to the client's limit. A reply outside 2xx whose
// body cannot be read keeps its status, with the read's failure as its
// message and no error document.
TEST_F(RequestRoad, ReplyBodiesAreBoundedAndUnreadErrorBodiesKeepTheirStatus) {
  // A limit of 1000 bytes lets bodies of 5000 bytes, and those without end, run into it.
  auto c = client({.ReplyLimit = 1000});
  const std::string url = fake().https_url() + "/users/settings";
  const std::string failed = "Request failed with url: " + url + " and with status: ";
  struct Case {
    std::string name;
    Value response;
    std::string text;  // a prefix when it ends in ": "
    int status;        // 0: no reply
  };
  // On a 200 an unreadable body means there is no usable reply, so the error looks like a failed
  // request. On an error status, the status is worth keeping and the read's failure takes the
  // place of the message. The last body would have 900 bytes, which is below the limit, so it
  // fails because the connection closes after 100.
  const std::vector<Case> cases = {
      {"reply past the limit", {{"status", 200}, {"body", std::string(5000, 'x')}},
       "Get \"" + url + "\": http: response body too large", 0},
      {"reply without end", {{"status", 200}, {"stream", {{"bytes", -1}}}},
       "Get \"" + url + "\": http: response body too large", 0},
      {"error body past the limit", {{"status", 500}, {"body", std::string(5000, 'x')}},
       failed + "500: Failed to read body of response: http: response body too large", 500},
      {"error body without end", {{"status", 503}, {"stream", {{"bytes", -1}}}},
       failed + "503: Failed to read body of response: http: response body too large", 503},
      {"error body cut short", {{"status", 502}, {"stream", {{"bytes", 900}, {"close_after", 100}}}},
       failed + "502: Failed to read body of response: ", 502},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(fake().reset());
    rule({{"path", "/users/settings"}, {"responses", {cs.response}}});
    auto r = c->GetUserSettings();
    ASSERT_FALSE(r) << cs.name;
    if (cs.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(cs.text)) << cs.name << ": " << r.error().text();
      // Without this, a text that ends right after the prefix, with no cause given, would pass as
      // well.
      EXPECT_GT(r.error().text().size(), cs.text.size()) << cs.name << ": the read's failure follows";
    } else {
      EXPECT_EQ(r.error().text(), cs.text) << cs.name;
    }
    auto* er = r.error().find<ErrorResponse>();
    if (cs.status == 0) {
      // No ErrorResponse may be found here, or a caller would take the 200 for a status the
      // backend refused with.
      EXPECT_EQ(er, nullptr) << cs.name;
      continue;
    }
    ASSERT_NE(er, nullptr) << cs.name;
    EXPECT_EQ(er->StatusCode(), cs.status) << cs.name;
    // Body is null because no document was parsed, and the code is then "unknown", as it is for a
    // plain text body.
    EXPECT_EQ(er->Body, nullptr) << cs.name;
    EXPECT_EQ(er->ErrorCode(), "unknown") << cs.name;
  }
  // Within the limit, a reply reads as before.
  ASSERT_TRUE(fake().reset());
  rule({{"path", "/users/settings"}, {"responses", {{{"status", 200}, {"json", Value::object()}}}}});
  EXPECT_TRUE(c->GetUserSettings());
}

// What the backend echoes of the request's secrets, and any bearer token, is
// hidden in the error's text and its error document, on every road.
TEST_F(RequestRoad, SecretsEchoedInErrorsAreRedacted) {
  auto c = client();
  // This session goes out with the request, so the client knows the exact text to hide. The bearer
  // token in the echo is unknown to it and has to be recognised by its form.
  RequestOpts opts{.Session = "sess-secret-123"};
  const std::string echo = "session sess-secret-123 refused, bad token Bearer tok-abc.DEF_1=";
  const std::string hidden = "session [redacted] refused, bad token Bearer [redacted]";
  // The nested cause has "bearer" in lower case, so hiding must reach into inner objects and must
  // not depend on the case of the word.
  rule({{"path", "/users/settings"},
        {"responses", {{{"status", 403}, {"json", {{"error", "forbidden"}, {"message", echo},
                                                   {"cause", {{"message", "bearer tok-2 again"}}}}}}}}});
  rule({{"path", "/users/u1/avatar"}, {"responses", {{{"status", 401}, {"body", "cookie MV_AUTH=sess-secret-123"}}}}});
  rule({{"path", "/files/f1/0"}, {"responses", {{{"status", 404}, {"body", echo}}}}});
  rule({{"path", "/vm/ws/vm-1"}, {"responses", {{{"status", 403}, {"body", echo}}}}});

  auto json = c->GetUserSettings(&opts);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().text(), "Request failed with url: " + fake().https_url() +
                                     "/users/settings and with status: 403: " + hidden);
  auto* er = json.error().find<ErrorResponse>();
  ASSERT_NE(er, nullptr);
  // The text and the document are checked separately, since a secret could be hidden in one and
  // still stand in the other.
  EXPECT_EQ(er->Info().dump().find("tok-"), std::string::npos) << er->Info().dump();
  EXPECT_EQ(er->Info().dump().find("sess-secret"), std::string::npos) << er->Info().dump();

  auto raw = c->DeleteUserAvatar("u1", &opts);
  ASSERT_FALSE(raw);
  // The cookie's name stays and its value goes, in a plain text body as in a JSON one.
  EXPECT_EQ(raw.error().text(), "cookie MV_AUTH=[redacted]");

  // Takes the bytes and drops them; the download below is refused, so its content plays no part.
  struct Sink final : ByteWriter {
    base::Status write(std::string_view) override { return {}; }
  };
  // File f1 and chunk 0 make up the path /files/f1/0 of the rule above.
  auto chunk = c->DownloadFileChunk({opts, "f1", 0, std::make_shared<Sink>()});
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().text(), hidden);

  auto ws = c->dialWS(base::Context::background(), "/vm/ws/vm-1", &opts);
  ASSERT_FALSE(ws);
  // Searched for rather than compared, because the refused handshake puts its own words around the
  // backend's message.
  EXPECT_NE(ws.error().text().find(hidden), std::string::npos) << ws.error().text();
  EXPECT_EQ(ws.error().text().find("sess-secret"), std::string::npos) << ws.error().text();
}

// ---- Cookies and sessions ----

class Sessions : public BackendTest {
 protected:
  // Makes a session without a login, so a test can choose both the identifier and the moment it
  // expires.
  types::SessionInfo session(std::string id, std::chrono::system_clock::time_point expires) {
    types::SessionInfo s;
    s.ID = std::move(id);
    s.Expires = types::Timestamp::FromTime(expires);
    return s;
  }
  // Registers the VM's public key with the fake before handing out credentials with the same key;
  // without this a login would fail. fake().reset() forgets the VM, so it has to be called again
  // afterwards, even when the result is not needed.
  std::shared_ptr<SessionKeepAliveCredentials> vm_credentials() {
    EXPECT_TRUE(fake().add_vm("vm-1", key()->PublicKeyPEM()));
    return std::make_shared<SessionKeepAliveCredentials>(SessionKeepAliveCredentials{"vm-1", key()});
  }
  static std::string cookie_value(const fakes::RecordedRequest& r) { return r.cookie; }
};

TEST_F(Sessions, CookieChoice) {
  auto c = client();
  // The backend sets a cookie under the same name as the session's, so the jar and the chosen
  // session could both want to send MV_AUTH.
  rule({{"path", "/jar"}, {"responses", {{{"status", 200}, {"headers", {{"Set-Cookie", "MV_AUTH=from-jar; Path=/"}}}}}}});
  rule({{"prefix", "/users"}, {"responses", {{{"status", 200}, {"json", Value::object()}}}}});
  auto now = std::chrono::system_clock::now();
  // No session: no cookie at all.
  ASSERT_TRUE(c->GetLastLoginInfo());
  // The stored session.
  c->SetSession(session("stored", now + seconds(3600)));
  ASSERT_TRUE(c->GetLastLoginInfo());
  // An empty identifier gives no cookie.
  c->SetSession(session("", now + seconds(3600)));
  ASSERT_TRUE(c->GetLastLoginInfo());
  // The jar picks up the backend's cookie; an explicit session still goes alone.
  auto jar = c->newRequest(base::Context::background(), "GET", "/jar", nullptr);
  ASSERT_TRUE(jar && c->send(*jar));
  RequestOpts explicit_session{.Session = "explicit"};
  // Now the jar, the stored session and the explicit one each have a value for the cookie. A
  // single Cookie line with "explicit" shows that the other two stay out.
  c->SetSession(session("stored", now + seconds(3600)));
  ASSERT_TRUE(c->GetLastLoginInfo(&explicit_session));
  // The request for /jar has another path and is not among these four.
  auto reqs = requests("/users/self/last-login");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].cookie_lines().size(), 0u);
  EXPECT_EQ(reqs[1].cookie, "MV_AUTH=stored");
  EXPECT_EQ(reqs[2].cookie_lines().size(), 0u);
  ASSERT_EQ(reqs[3].cookie_lines().size(), 1u);
  EXPECT_EQ(reqs[3].cookie, "MV_AUTH=explicit");
}

TEST_F(Sessions, A401IsRetriedOnceAfterRenewal) {
  auto now = std::chrono::system_clock::now();
  auto c = client({.KeepAliveCredentials = vm_credentials()});
  // An hour is well beyond the renewal margin, so the first request goes out with "old" and it is
  // the 401 that starts the renewal.
  c->SetSession(session("old", now + seconds(3600)));
  // The replies are given in order: the first try gets the 401 and the repeat gets the 200.
  rule({{"path", "/users/settings"},
        {"responses", {{{"status", 401}, {"json", {{"error", "expired"}, {"message", "session expired"}}}},
                       {{"status", 200}, {"json", {{"id", "settings-1"}}}}}}});
  auto ok = c->GetUserSettings();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->ID, "settings-1");
  EXPECT_EQ(stat("vm_logins"), 1);
  auto reqs = requests("/users/settings");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].cookie, "MV_AUTH=old");
  ASSERT_TRUE(c->storedSession());
  // The repeat must be built with the renewed session; sent again as it was, it would carry the
  // old one and be refused.
  EXPECT_EQ(reqs[1].cookie, "MV_AUTH=" + c->storedSession()->ID);
  EXPECT_NE(c->storedSession()->ID, "old");

  // A second 401 is the caller's.
  ASSERT_TRUE(fake().reset());
  vm_credentials();
  // A single reply is given again and again, so the repeat meets a 401 as well.
  rule({{"path", "/users/settings"}, {"responses", {{{"status", 401}, {"json", {{"message", "no"}}}}}}});
  auto refused = c->GetUserSettings();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find<ErrorResponse>()->StatusCode(), 401);
  EXPECT_NE(refused.error().text().find("with status: 401: no"), std::string::npos);
  // Two requests and one login: the repeat's own 401 starts no further round, which could
  // otherwise go on without end.
  EXPECT_EQ(requests("/users/settings").size(), 2u);
  EXPECT_EQ(stat("vm_logins"), 1);

  // Without keep-alive credentials, or with NoSKA, a 401 comes back at once.
  ASSERT_TRUE(fake().reset());
  rule({{"path", "/users/settings"}, {"responses", {{{"status", 401}, {"json", {{"message", "no"}}}}}}});
  RequestOpts no_ska{.NoSKA = true};
  EXPECT_FALSE(c->GetUserSettings(&no_ska));
  EXPECT_FALSE(client()->GetUserSettings());
  // One request from each of the two calls, so neither was repeated.
  EXPECT_EQ(requests("/users/settings").size(), 2u);
}

TEST_F(Sessions, RenewalFailureReachesTheCaller) {
  // This VM was not registered with the fake, so its login is bound to fail. No session is stored
  // either, which makes renewal due before the first request.
  auto c = client({.KeepAliveCredentials = std::make_shared<SessionKeepAliveCredentials>(
                       SessionKeepAliveCredentials{"unknown-vm", key()})});
  auto r = c->GetLastLoginInfo();
  ASSERT_FALSE(r);
  // Each layer adds its own words in front, so the text leads from the renewal down to the
  // challenge request that failed.
  EXPECT_TRUE(r.error().text().starts_with(
      "failed to renew session: renewSession: failed to renew session: requestSession: failed to authenticate: "
      "SimpleAuthentication: failed to get challenge: Request failed with url: "))
      << r.error().text();
  // The call ends with the failed renewal; the request is not sent without a session.
  EXPECT_EQ(requests("/users/self/last-login").size(), 0u);
}

TEST_F(Sessions, RenewsAtTheThreeHundredSecondMargin) {
  auto base_time = std::chrono::system_clock::now();
  // Atomic because the client reads the clock from several threads in the last part of this test.
  std::atomic<int64_t> offset{0};
  NowFunc clock = [&] { return base_time + seconds(offset.load()); };
  auto c = client({.KeepAliveCredentials = vm_credentials()}, clock);
  rule({{"prefix", "/users"}, {"responses", {{{"status", 200}, {"json", Value::object()}}}}});
  // Expires in 300 s: still valid.
  c->SetSession(session("kept", base_time + seconds(300)));
  ASSERT_TRUE(c->GetLastLoginInfo());
  EXPECT_EQ(stat("vm_logins"), 0);
  EXPECT_EQ(requests("/users/self/last-login")[0].cookie, "MV_AUTH=kept");
  // One second later it expires in 299 s: renewed before the request.
  offset = 1;
  ASSERT_TRUE(c->GetLastLoginInfo());
  EXPECT_EQ(stat("vm_logins"), 1);
  EXPECT_NE(requests("/users/self/last-login")[1].cookie, "MV_AUTH=kept");

  // Many tasks finding it due at once cause one login (the fake answers the
  // login slowly so that they all find it due).
  ASSERT_TRUE(fake().reset());
  vm_credentials();
  ASSERT_TRUE(fake().configure({{"login_delay_ms", 200}}));
  rule({{"prefix", "/users"}, {"responses", {{{"status", 200}, {"json", Value::object()}}}}});
  // It expires at base_time while the clock already stands one second later, so each of the tasks
  // finds it due.
  c->SetSession(session("due", base_time));
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i)
    tasks.emplace_back([&] {
      if (!c->GetLastLoginInfo()) ++failures;
    });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
  // The tasks that did not log in themselves must wait for the one that did and then use its
  // session; a login each would give 6 here.
  EXPECT_EQ(stat("vm_logins"), 1);
}

TEST_F(Sessions, ExplicitSessionStillRenewsTheStoredOne) {
  auto c = client({.KeepAliveCredentials = vm_credentials()});
  rule({{"prefix", "/users"}, {"responses", {{{"status", 200}, {"json", Value::object()}}}}});
  RequestOpts mine{.Session = "mine"};
  // No session is stored, so renewal is due although this request does not need it. The login
  // count shows that it took place, and the cookie shows that the request still went out with
  // "mine".
  ASSERT_TRUE(c->GetLastLoginInfo(&mine));
  EXPECT_EQ(stat("vm_logins"), 1);
  EXPECT_EQ(requests("/users/self/last-login")[0].cookie, "MV_AUTH=mine");
}

}  // namespace
}  // namespace morvane::testing
