/*
 * Follows a check of a deployment's backend from raw failure to the record shown to the user. The
 * early tests call the helpers directly with hand-made certificates and errors: dates and
 * addresses, then the record text of each kind, then the sorting of transport errors into kinds.
 * The later ones drive probeBackend through a real client against loopback plain and TLS servers,
 * and finally through the launcher's route with rows stored in its database. Expected messages
 * hold the probed host and sometimes a local date, so certificate tests fix the time zone and
 * probing tests clear proxy settings first.
 */
#include "launcher/catalogue/reachability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/http_client.h"
#include "fakes/upstream/loopback_server.h"
#include "fakes/upstream/test_pki.h"
#include "fakes/upstream/tls_server.h"
#include "launcher_fixture.h"

namespace launcher {

using catalogue::backendReachability;
using catalogue::certificateDate;
using catalogue::classifyUpstreamFailure;
using catalogue::expiredOn;
using catalogue::hostOf;
using catalogue::IsHTTPURL;
using catalogue::PeerCertificate;
using catalogue::probeBackend;
using catalogue::requestError;
using catalogue::resolveReference;
using catalogue::unreachableBecause;
using catalogue::upstreamFailure;

namespace {

using base::Error;
using base::http::Client;
using base::http::ClientOptions;
using base::http::TransportErrorDetail;
using base::http::TransportFailure;
using fakes::upstream::CertSpec;
using fakes::upstream::Issued;
using fakes::upstream::LoopbackServer;
using fakes::upstream::ScopedEnv;
using fakes::upstream::TlsServer;
using Clock = std::chrono::system_clock;

// Seconds since the epoch for a UTC date. struct tm counts years from 1900 and months from 0, so
// March 2021 is stored as 121 and 2. timegm ignores TZ, which keeps these inputs fixed while
// LocalTimeTest moves the local zone.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<int64_t>(timegm(&tm));
}
Clock::time_point at(int64_t unix) { return Clock::from_time_t(static_cast<time_t>(unix)); }
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Certificate dates are local: every test here runs nine hours east of UTC
// without daylight saving, so a date near midnight UTC shows which zone won.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In POSIX notation the sign is reversed: "-9" means nine hours ahead of UTC. tzset then makes
    // the C library take up the new value.
    env.set("TZ", "JST-9");
    tzset();
  }

  // Members are destroyed in reverse order of declaration, so this one must stay above env.
  // Swapped, tzset would run while TZ still held the test's zone, and later tests would inherit
  // it.
  struct ReloadZone {
    ~ReloadZone() { tzset(); }
  } reload;  // destroyed after env has put TZ back
  ScopedEnv env;
};

// ---- Pure helpers ----

TEST_F(LocalTimeTest, CertificateDateIsDayMonthYearInLocalTime) {
  // Nine hours are added to each time: 14:00 UTC becomes 23:00 and stays on the 6th, while 16:00
  // UTC on 31 December becomes 01:00 on 1 January and changes day, month and year at once. Days
  // have no leading zero.
  struct Case {
    int64_t when;
    const char* want;
  } cases[] = {
      {utc(2027, 3, 6, 20, 0), "7 March 2027"},  // already the 7th in the local zone
      {utc(2027, 3, 6, 14, 0), "6 March 2027"},
      {utc(2021, 12, 31, 16, 0), "1 January 2022"},
      {utc(2030, 9, 30, 0, 0), "30 September 2030"},
  };
  for (const auto& c : cases) EXPECT_EQ(certificateDate(at(c.when)), c.want) << c.when;
}

TEST_F(LocalTimeTest, ExpiredOnNamesOnlyAPastEnd) {
  PeerCertificate past;
  // 23:30 UTC on the 7th is 08:30 on the 8th locally, hence the expected date.
  past.NotAfter = at(utc(2021, 3, 7, 23, 30));
  PeerCertificate future;
  future.NotAfter = at(now() + 86400);
  // The text starts with a space so that it can follow the word "expired" directly. The empty
  // string for a future or absent date then leaves a sentence that still reads well.
  EXPECT_EQ(expiredOn(past), " on 8 March 2021");
  EXPECT_EQ(expiredOn(future), "");
  EXPECT_EQ(expiredOn(std::nullopt), "");
}

TEST(ReachabilityHelpers, HostOfAndIsHTTPURL) {
  struct Case {
    const char* text;
    const char* host;
    bool http;
  } cases[] = {
      {"https://backend.example:8443/api", "backend.example:8443", true},
      {"HTTP://Backend.example", "Backend.example", true},
      {"http://[::1]:9000/x", "[::1]:9000", true},
      {"ftp://files.example/x", "files.example", false},
      {"http:opaque", "http:opaque", false},
      {"http://", "http://", false},
      {"just words", "just words", false},
      {"", "", false},
      {"http://bad host/", "http://bad host/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostOf(c.text), c.host) << c.text;
    EXPECT_EQ(IsHTTPURL(c.text), c.http) << c.text;
  }
}

TEST(ReachabilityHelpers, ResolvesRedirectTargets) {
  auto base = base::http::parse_url("http://h.example:81/a/b/c?q=1");
  ASSERT_TRUE(base);
  // Against the base path /a/b/c, "d" replaces the last segment and "../d" also drops b, giving
  // /a/d. A lone query keeps the path but replaces q=1, while a lone fragment keeps both and does
  // not appear in the result. Dot segments are also removed from absolute references.
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"d", "http://h.example:81/a/b/d"},
      {"../d?x=2", "http://h.example:81/a/d?x=2"},
      {"/top", "http://h.example:81/top"},
      {"//other.example/p", "http://other.example/p"},
      {"https://s.example/./x/../y", "https://s.example/y"},
      {"?only=query", "http://h.example:81/a/b/c?only=query"},
      {"#frag", "http://h.example:81/a/b/c?q=1"},
      {"./", "http://h.example:81/a/b/"},
  };
  for (const auto& c : cases) {
    auto got = resolveReference(*base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().text();
    EXPECT_EQ(got->str(), c.want) << c.ref;
  }
}

// ---- Records per kind ----

TEST_F(LocalTimeTest, UnreachableBecauseGivesTheRecordOfEachKind) {
  PeerCertificate cert;
  cert.NotBefore = at(utc(2099, 4, 30, 20, 0));  // 1 May 2099 locally
  cert.NotAfter = at(utc(2021, 3, 7, 23, 30));   // 8 March 2021 locally
  // With two DNS names and a different common name, the wrong-host message shows which one is
  // chosen: the first DNS name.
  cert.DNSNames = {"first.example", "second.example"};
  cert.CommonName = "cn.example";
  const std::string h = "backend.example:443";
  Error cause("x509: something");
  // network is true for just the kinds whose message tells the user to check the network or VPN:
  // time-out, name not found and no route. A refused connection is not among them.
  struct Case {
    std::string_view kind;
    bool network;
    const char* title;
    std::string message;
  } cases[] = {
      {catalogue::upstreamKind::kTimeout, true, "No reply",
       "No reply from backend.example:443 before the check timed out. Check your network or VPN."},
      {catalogue::upstreamKind::kCancelled, false, "Check cancelled",
       "The check of backend.example:443 was cancelled."},
      {catalogue::upstreamKind::kDNS, true, "Server not found",
       "backend.example:443 not found. Check your network or VPN."},
      {catalogue::upstreamKind::kRefused, false, "Zorurudion refused",
       "backend.example:443 refused the connection: the Morvane server may be down. Try again later."},
      {catalogue::upstreamKind::kNoRoute, true, "No route to server",
       "No route to backend.example:443. Check your network or VPN."},
      {catalogue::upstreamKind::kCertificateExpired, false, "Certificate expired",
       "The security certificate of backend.example:443 expired on 8 March 2021. Contact your Morvane "
       "administrator."},
      {catalogue::upstreamKind::kCertificateNotYetValid, false, "Check the date",
       "The security certificate of backend.example:443 is not valid until 1 May 2099. Check that the date and "
       "time of this computer are right."},
      {catalogue::upstreamKind::kCertificateUntrusted, false, "Certificate not trusted",
       "This computer does not trust the security certificate of backend.example:443. Contact your Morvane "
       "administrator."},
      {catalogue::upstreamKind::kCertificateWrongHost, false, "Certificate mismatch",
       "The security certificate of backend.example:443 is for first.example. Contact your Morvane administrator."},
      {catalogue::upstreamKind::kCertificateInvalid, false, "Certificate refused",
       "The security certificate of backend.example:443 was refused (x509: something). Contact your Morvane "
       "administrator."},
      {catalogue::upstreamKind::kOther, false, "Zorurudion failed",
       "backend.example:443 could not be reached (x509: something)."},
  };
  for (const auto& c : cases) {
    // Every kind gets the same certificate and cause, so a message that has no use for them must
    // leave them out. The cause's text appears only for an invalid certificate and for the
    // catch-all kind.
    backendReachability r = unreachableBecause(c.kind, cert, cause, h);
    EXPECT_FALSE(r.Reachable) << c.kind;
    EXPECT_EQ(r.Code, c.kind);
    EXPECT_EQ(r.Network, c.network) << c.kind;
    EXPECT_EQ(r.Title, c.title) << c.kind;
    EXPECT_EQ(r.Message, c.message) << c.kind;
  }

  // The other name a certificate is for: its first DNS name, else its
  // common name, else words that say so.
  PeerCertificate cnOnly;
  cnOnly.CommonName = "cn.example";
  EXPECT_EQ(unreachableBecause(catalogue::upstreamKind::kCertificateWrongHost, cnOnly, cause, h).Message,
            "The security certificate of backend.example:443 is for cn.example. Contact your Morvane administrator.");
  // A certificate without names and no certificate at all give the same wording.
  EXPECT_EQ(unreachableBecause(catalogue::upstreamKind::kCertificateWrongHost, PeerCertificate{}, cause, h).Message,
            "The security certificate of backend.example:443 is for another name. Contact your Morvane administrator.");
  EXPECT_EQ(unreachableBecause(catalogue::upstreamKind::kCertificateWrongHost, std::nullopt, cause, h).Message,
            "The security certificate of backend.example:443 is for another name. Contact your Morvane administrator.");
  // Without a certificate an expiry has no date.
  EXPECT_EQ(unreachableBecause(catalogue::upstreamKind::kCertificateExpired, std::nullopt, cause, h).Message,
            "The security certificate of backend.example:443 expired. Contact your Morvane administrator.");
}

TEST(ReachabilityRecord, EncodesOnlyWhatIsSet) {
  backendReachability up;
  up.Reachable = true;
  // reachable is the only field written for a success. In a failure it is written even though it
  // is false, whereas empty strings and a false network are left out.
  EXPECT_EQ(base::json::write(base::json::encode(up)), R"({"reachable":true})");
  backendReachability down = unreachableBecause(catalogue::upstreamKind::kDNS, std::nullopt, Error("x"), "a<b>");
  EXPECT_EQ(base::json::write(base::json::encode(down)),
            R"({"reachable":false,"network":true,"code":"dns","title":"Server not found",)"
            R"("message":"a\u003cb\u003e not found. Check your network or VPN."})");
}

// ---- Classification ----

Error transport(TransportFailure k, std::string text, long verify = 0, int curl = 0, std::string der = {}) {
  // Builds an error with a typed detail beside its text, so the tests can set kind, verification
  // result and curl code independently. The defaults stand for a failure with no verdict, no curl
  // code and no peer certificate.
  auto d = std::make_shared<TransportErrorDetail>();
  d->kind = k;
  d->x509_verify_result = verify;
  d->curl_code = curl;
  d->peer_leaf_der = std::move(der);
  return Error(std::move(text)).with_detail(std::move(d));
}

TEST(ClassifyUpstreamFailure, SortsTransportErrorsIntoKinds) {
  int64_t t = now();
  Issued expired = fakes::upstream::issue({.common_name = "old",
                                           .dns_names = {"old.example"},
                                           .not_before = utc(2020, 1, 1),
                                           .not_after = utc(2021, 3, 7)});
  Issued early = fakes::upstream::issue({.not_before = utc(2099, 5, 1), .not_after = utc(2100, 1, 1)});
  // Valid from a day ago until a day from now, so its dates are never the reason for a failure. It
  // names only fine.example, which the host cases below depend on.
  Issued fine =
      fakes::upstream::issue({.dns_names = {"fine.example"}, .not_before = t - 86400, .not_after = t + 86400});
  // Puts the error in the context of a request to b.example. That host matters: a peer check
  // failing with result 0 or 1 is a wrong host here, because the certificate is for fine.example,
  // but an invalid certificate when the request itself went to fine.example.
  auto wrapped = [](Error e) { return requestError("GET", "https://b.example/info", std::move(e)); };
  // certificate says whether the failure must carry a parsed certificate. An expiry reported
  // without one keeps its kind, and the message then has no date.
  struct Case {
    const char* name;
    Error err;
    std::string_view kind;
    std::string cause;  // "" when not looked at
    bool certificate;
  } cases[] = {
      {"deadline",
       wrapped(transport(TransportFailure::kCancelled, "context deadline exceeded")
                   .with_code(std::string(base::kDeadlineExceededCode))),
       catalogue::upstreamKind::kTimeout, "", false},
      {"context's deadline",
       wrapped(Error(std::string(base::kDeadlineExceeded), std::string(base::kDeadlineExceededCode))),
       catalogue::upstreamKind::kTimeout, "", false},
      {"cancelled", wrapped(transport(TransportFailure::kCancelled, "context canceled")),
       catalogue::upstreamKind::kCancelled, "", false},
      {"dns", wrapped(transport(TransportFailure::kDns, "Could not resolve host: b.example")),
       catalogue::upstreamKind::kDNS, "", false},
      {"refused", wrapped(transport(TransportFailure::kRefused, "Connection refused")),
       catalogue::upstreamKind::kRefused, "", false},
      {"no route", wrapped(transport(TransportFailure::kNoRoute, "No route to host")),
       catalogue::upstreamKind::kNoRoute, "", false},
      {"expired",
       wrapped(
           transport(TransportFailure::kTls, "SSL certificate problem: certificate has expired", 10, 60, expired.der)),
       catalogue::upstreamKind::kCertificateExpired, "", true},
      {"not yet valid",
       wrapped(transport(TransportFailure::kTls, "SSL certificate problem: certificate is not yet valid", 9, 60,
                         early.der)),
       catalogue::upstreamKind::kCertificateNotYetValid, "", true},
      {"expiry without certificate", wrapped(transport(TransportFailure::kTls, "expired", 10, 60)),
       catalogue::upstreamKind::kCertificateExpired, "", false},
      {"self-signed",
       wrapped(transport(TransportFailure::kTls, "SSL certificate problem: self-signed certificate", 18, 60, fine.der)),
       catalogue::upstreamKind::kCertificateUntrusted, "", true},
      {"unknown issuer",
       wrapped(transport(TransportFailure::kTls, "unable to get local issuer certificate", 20, 60, fine.der)),
       catalogue::upstreamKind::kCertificateUntrusted, "", true},
      {"host check of the transport",
       wrapped(transport(TransportFailure::kTls,
                         "SSL: no alternative certificate subject name matches target host name", 0, 60, fine.der)),
       catalogue::upstreamKind::kCertificateWrongHost, "", true},
      {"host check after an unfinished verdict",
       wrapped(transport(TransportFailure::kTls,
                         "SSL: no alternative certificate subject name matches target host name", 1, 60, fine.der)),
       catalogue::upstreamKind::kCertificateWrongHost, "", true},
      {"peer verification of a certificate for this host",
       requestError("GET", "https://fine.example/info", transport(TransportFailure::kTls, "SSL: odd", 1, 60, fine.der)),
       catalogue::upstreamKind::kCertificateInvalid, "SSL: odd", false},
      {"handshake failure before any verdict",
       wrapped(transport(TransportFailure::kTls, "OpenSSL SSL_connect: Connection reset by peer", 1, 35)),
       catalogue::upstreamKind::kOther, "OpenSSL SSL_connect: Connection reset by peer", false},
      {"host check of the verifier", wrapped(transport(TransportFailure::kTls, "hostname mismatch", 62, 60, fine.der)),
       catalogue::upstreamKind::kCertificateWrongHost, "", true},
      {"invalid CA",
       wrapped(transport(TransportFailure::kTls, "SSL certificate problem: invalid CA certificate", 24, 60, fine.der)),
       catalogue::upstreamKind::kCertificateInvalid, "SSL certificate problem: invalid CA certificate", true},
      {"handshake failure", wrapped(transport(TransportFailure::kTls, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", 0, 35)),
       catalogue::upstreamKind::kOther, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", false},
      {"network time-out", wrapped(transport(TransportFailure::kTimeout, "Operation timed out")),
       catalogue::upstreamKind::kTimeout, "", false},
      {"refused connection attempt",
       wrapped(
           transport(TransportFailure::kBlocked, "the proxy refused to connect to 10.0.0.1:80: non-public address")),
       catalogue::upstreamKind::kOther, "the proxy refused to connect to 10.0.0.1:80: non-public address", false},
      {"redirect refusal", wrapped(Error("too many redirects")), catalogue::upstreamKind::kOther, "too many redirects",
       false},
      {"bare error", Error("boom"), catalogue::upstreamKind::kOther, "boom", false},
  };
  for (const auto& c : cases) {
    // A deadline code outranks the transport's kind: the first row is marked kCancelled but
    // carries the code and becomes a time-out, while the same kind without it stays cancelled. TLS
    // failures with no certificate and no date or trust verdict fall through to kOther.
    upstreamFailure f = classifyUpstreamFailure(c.err);
    EXPECT_EQ(f.Kind, c.kind) << c.name;
    if (!c.cause.empty()) {
      // The cause must be the inner text, without the method and address that requestError was
      // given.
      EXPECT_EQ(f.Cause.text(), c.cause) << c.name;
    }
    EXPECT_EQ(f.Certificate.has_value(), c.certificate) << c.name;
  }
  // Index 6 is the "expired" row; a row added above it would shift the index. The checks show that
  // dates and names are read from the DER bytes.
  upstreamFailure old = classifyUpstreamFailure(cases[6].err);
  ASSERT_TRUE(old.Certificate);
  EXPECT_EQ(old.Certificate->NotAfter, at(utc(2021, 3, 7)));
  EXPECT_EQ(old.Certificate->DNSNames, std::vector<std::string>{"old.example"});
  EXPECT_EQ(old.Certificate->CommonName, "old");
}

// ---- Probing a loopback backend ----

// /<status>/info answers that status; /moved/info redirects to /200/info;
// /big/info sends a megabyte; /silent/info never answers.
base::http::Handler backendScript() {
  return [](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.path == "/moved/info") {
      w.headers().set("Location", "/200/info");
      w.write_header(302);
      return;
    }
    // Redirects to itself, so only the client's redirect limit ends the exchange.
    if (r.path == "/loop/info") {
      w.headers().set("Location", "/loop/info");
      w.write_header(302);
      return;
    }
    if (r.path == "/big/info") {
      w.write_header(200);
      // Sixteen chunks of 64 KiB make 1 MiB. A failed write means that the client is no longer
      // reading, so the handler stops early.
      std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 16; ++i)
        if (!w.write(chunk)) return;
      return;
    }
    if (r.path == "/silent/info") {
      // Writes nothing and waits on the request's context, so a limit on the client's side has to
      // end the probe.
      r.context.wait();
      return;
    }
    // atoi stops at the slash: "/204/info" gives "204/info" and then 204. A path that does not
    // start with a number gives 0 and is answered with 500.
    int status = std::atoi(r.path.substr(1).c_str());
    w.write_header(status ? status : 500);
  };
}

TEST(ProbeBackend, AnswersByTheStatusOfInfo) {
  ScopedEnv env;
  // A proxy taken from the environment could otherwise stand between the client and the loopback
  // server and change the answers.
  env.clearProxies();
  LoopbackServer backend(backendScript());
  Client client(ClientOptions{.timeout = std::chrono::seconds(10)});
  const std::string h = backend.host();
  // Success statuses count as reachable, also after a redirect or with a large body. Statuses 404
  // and 499 give http-status, 500 and 503 give server-error. 499 has no standard reason phrase,
  // which is why two spaces follow it in the message.
  struct Case {
    const char* base;
    bool reachable;
    const char* code;
    const char* title;
    std::string message;
  } cases[] = {
      {"/200", true, "", "", ""},
      {"/204", true, "", "", ""},
      {"/moved", true, "", "", ""},
      {"/big", true, "", "", ""},
      {"/404", false, "http-status", "Unexpected reply",
       h + " answered with HTTP 404 Not Found instead of its server information. Contact your Morvane administrator."},
      {"/499", false, "http-status", "Unexpected reply",
       h + " answered with HTTP 499  instead of its server information. Contact your Morvane administrator."},
      {"/500", false, "server-error", "Server error",
       h + " answered with HTTP 500 Internal Server Error: the Morvane server may be down or under maintenance. Try "
           "again later."},
      {"/503", false, "server-error", "Server error",
       h + " answered with HTTP 503 Service Unavailable: the Morvane server may be down or under maintenance. Try "
           "again later."},
      {"/loop", false, "other", "Zorurudion failed", h + " could not be reached (stopped after 10 redirects)."},
  };
  for (const auto& c : cases) {
    backendReachability r = probeBackend(base::Context::background(), client, backend.url() + c.base);
    EXPECT_EQ(r.Reachable, c.reachable) << c.base;
    // A server that answers, even badly or with endless redirects, is never put down to the user's
    // network.
    EXPECT_FALSE(r.Network) << c.base;
    EXPECT_EQ(r.Code, c.code) << c.base;
    EXPECT_EQ(r.Title, c.title) << c.base;
    EXPECT_EQ(r.Message, c.message) << c.base;
  }
  // The probe asks for the base address followed by "/info", nothing else.
  EXPECT_EQ(backend.received().front().target, "/200/info");
}

TEST(ProbeBackend, ReportsAddressesThatDoNotAnswer) {
  ScopedEnv env;
  env.clearProxies();
  // A port nobody listens on: take one and let it go.
  uint16_t closed = 0;
  {
    // Port 0 lets the system pick a free port. The listener must be gone at the end of this block,
    // before the probe connects, or the connection would not be refused.
    auto l = base::http::Listener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    closed = (*l)->port();
  }
  Client client(ClientOptions{.timeout = std::chrono::seconds(10)});
  std::string closedHost = "127.0.0.1:" + std::to_string(closed);
  backendReachability refused = probeBackend(base::Context::background(), client, "http://" + closedHost);
  EXPECT_EQ(refused.Code, "refused");
  EXPECT_FALSE(refused.Network);
  EXPECT_EQ(refused.Message, closedHost + " refused the connection: the Morvane server may be down. Try again later.");
  // A false network is left out of the JSON altogether, not written as false.
  EXPECT_EQ(base::json::write(base::json::encode(refused)).find("network"), std::string::npos);

  // The space makes the address unparsable. The inner error quotes it with "/info" already added,
  // while the outer sentence quotes the address as configured.
  backendReachability bad = probeBackend(base::Context::background(), client, "http://exa mple.com");
  EXPECT_EQ(bad.Code, "bad-address");
  EXPECT_EQ(bad.Title, "Bad address");
  EXPECT_EQ(bad.Message,
            "The deployment's server address \"http://exa mple.com\" is not valid (parse \"http://exa mple.com/info\": "
            "invalid character \" \" in host name). Contact your Morvane administrator.");

  // This address does parse, so it is not a bad address. The unsupported scheme is reported
  // through the catch-all kind instead.
  backendReachability scheme = probeBackend(base::Context::background(), client, "ftp://files.example");
  EXPECT_EQ(scheme.Code, "other");
  EXPECT_EQ(scheme.Message, "files.example could not be reached (unsupported protocol scheme \"ftp\").");
}

TEST(ProbeBackend, ASilentBackendTimesOutAndACancelledCheckSaysSo) {
  ScopedEnv env;
  env.clearProxies();
  LoopbackServer backend(backendScript());
  const std::string expect =
      "No reply from " + backend.host() + " before the check timed out. Check your network or VPN.";

  // Here the client's own limit of 300 ms ends the wait.
  Client quick(ClientOptions{.timeout = std::chrono::milliseconds(300)});
  backendReachability slow = probeBackend(base::Context::background(), quick, backend.url() + "/silent");
  EXPECT_EQ(slow.Code, "timeout");
  EXPECT_TRUE(slow.Network);
  EXPECT_EQ(slow.Message, expect);

  // The page's request going away with a deadline reads as a time-out too.
  Client patient(ClientOptions{});
  // The client is given no timeout here, so the context's deadline has to end the probe. It must
  // read exactly like the client's own time-out.
  auto deadline = base::Context::with_timeout(base::Context::background(), std::chrono::milliseconds(300));
  backendReachability late = probeBackend(deadline, patient, backend.url() + "/silent");
  EXPECT_EQ(late.Code, "timeout");
  EXPECT_EQ(late.Message, expect);

  auto gone = base::Context::with_cancel(base::Context::background());
  // Cancelled before the probe starts. The /200 address would otherwise succeed, so the record can
  // only come from the cancellation.
  gone.cancel();
  backendReachability cancelled = probeBackend(gone, patient, backend.url() + "/200");
  EXPECT_EQ(cancelled.Code, "cancelled");
  EXPECT_FALSE(cancelled.Network);
  EXPECT_EQ(cancelled.Title, "Check cancelled");
  EXPECT_EQ(cancelled.Message, "The check of " + backend.host() + " was cancelled.");
}

// ---- Certificates of a loopback TLS backend ----

class ProbeTls : public LocalTimeTest {
 protected:
  // Names the loopback address, which the probe connects to, so the name check passes and only
  // dates, trust or chain can fail. Given an issuer, the certificate is signed by it.
  static Issued leaf(int64_t from, int64_t until, std::vector<std::string> dns = {}, const Issued* issuer = nullptr) {
    return fakes::upstream::issue({.common_name = "backend",
                                   .dns_names = std::move(dns),
                                   .ip_addresses = {"127.0.0.1"},
                                   .not_before = from,
                                   .not_after = until},
                                  issuer);
  }
  // Serves chain_pem with the leaf's key to a client that trusts only the given certificates. Each
  // call starts its own server on its own port and updates host, so compare a message with host
  // before probing again.
  backendReachability probe(const Issued& served, const std::string& chain_pem, const std::string& trusted) {
    TlsServer server(chain_pem, served.key_pem);
    Client client(ClientOptions{.timeout = std::chrono::seconds(10), .ca_certs_pem = trusted});
    host = "127.0.0.1:" + std::to_string(server.port());
    return probeBackend(base::Context::background(), client, server.url());
  }
  std::string host;
};

TEST_F(ProbeTls, ClassifiesTheServerCertificate) {
  env.clearProxies();
  int64_t t = now();
  Issued valid = leaf(t - 86400, t + 86400);
  // The control case: a certificate in date that the client trusts directly succeeds, so the
  // failures below come from the one thing each changes.
  backendReachability ok = probe(valid, valid.cert_pem, valid.cert_pem);
  EXPECT_TRUE(ok.Reachable) << ok.Message;

  // Trusted, so only its dates are wrong.
  Issued expired = leaf(utc(2020, 1, 1), utc(2021, 3, 7, 23, 30));
  backendReachability old = probe(expired, expired.cert_pem, expired.cert_pem);
  EXPECT_EQ(old.Code, "certificate-expired");
  EXPECT_EQ(old.Title, "Certificate expired");
  EXPECT_EQ(old.Message,
            "The security certificate of " + host + " expired on 8 March 2021. Contact your Morvane administrator.");

  // Also trusted, but its start lies in the future: 20:00 UTC on 30 April is 05:00 on 1 May
  // locally.
  Issued early = leaf(utc(2099, 4, 30, 20, 0), utc(2100, 1, 1));
  backendReachability soon = probe(early, early.cert_pem, early.cert_pem);
  EXPECT_EQ(soon.Code, "certificate-not-yet-valid");
  EXPECT_EQ(soon.Title, "Check the date");
  EXPECT_EQ(soon.Message,
            "The security certificate of " + host +
                " is not valid until 1 May 2099. Check that the date and time of this computer are right.");

  // Has the same name, address and kind of dates as valid but is a separate certificate. The
  // client trusts only valid, so trust is all that fails.
  Issued stranger = leaf(t - 86400, t + 86400);
  backendReachability untrusted = probe(stranger, stranger.cert_pem, valid.cert_pem);
  EXPECT_EQ(untrusted.Code, "certificate-untrusted");
  EXPECT_EQ(untrusted.Title, "Certificate not trusted");
  EXPECT_EQ(untrusted.Message, "This computer does not trust the security certificate of " + host +
                                   ". Contact your Morvane administrator.");

  // Trusted and in date, but it lists no IP address, so it does not cover 127.0.0.1. The message
  // names the first DNS entry, not the common name.
  Issued other = fakes::upstream::issue({.common_name = "cn.example",
                                         .dns_names = {"first.example", "second.example"},
                                         .not_before = t - 86400,
                                         .not_after = t + 86400});
  backendReachability mismatch = probe(other, other.cert_pem, other.cert_pem);
  EXPECT_EQ(mismatch.Code, "certificate-wrong-host");
  EXPECT_EQ(mismatch.Title, "Certificate mismatch");
  EXPECT_EQ(mismatch.Message,
            "The security certificate of " + host + " is for first.example. Contact your Morvane administrator.");

  // A chain through an intermediate that may not sign certificates.
  Issued root =
      fakes::upstream::issue({.common_name = "root", .not_before = t - 86400, .not_after = t + 86400, .ca = true});
  // Signed by the trusted root but issued without the ca flag, so it has no right to sign the leaf
  // below it.
  Issued notCA =
      fakes::upstream::issue({.common_name = "not a CA", .not_before = t - 86400, .not_after = t + 86400}, &root);
  Issued below = leaf(t - 86400, t + 86400, {}, &notCA);
  // The server sends the leaf first and then its issuer, so the client can build the chain up to
  // root and reject it for the issuer and not for a gap.
  backendReachability refused = probe(below, below.cert_pem + notCA.cert_pem, root.cert_pem);
  EXPECT_EQ(refused.Code, "certificate-invalid");
  EXPECT_EQ(refused.Title, "Certificate refused");
  // Only the two ends are compared because the reason in parentheses is the TLS library's own
  // wording.
  EXPECT_TRUE(refused.Message.starts_with("The security certificate of " + host + " was refused (")) << refused.Message;
  EXPECT_TRUE(refused.Message.ends_with("). Contact your Morvane administrator.")) << refused.Message;
}

// ---- The route ----

// The launcher's database outlives a test: rows are put in and taken out.
class ReachabilityRoute : public LauncherFixture {
 protected:
  void TearDown() override {
    // Must run before the base TearDown, while z and its database can still be used.
    for (const auto& name : stored) (void)z->Cache().database->exec("DELETE FROM deps WHERE name = ?", {name});
    LauncherFixture::TearDown();
  }
  // Writes the row directly instead of going through the deployment route, which lets a test store
  // a configuration that is not even JSON. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void store(const std::string& name, const std::string& conf) {
    auto done = z->Cache().database->exec(
        "INSERT OR REPLACE INTO deps (name, app, logo, conf, csig, time) VALUES (?, 'app', '', ?, '', 0)",
        {name, conf});
    ASSERT_TRUE(done) << done.error().text();
    // Remembered only after the insert has succeeded, so TearDown removes just the rows that this
    // test put in.
    stored.push_back(name);
  }
  std::vector<std::string> stored;
  base::http::Response ask(const std::string& name) {
    // The name is escaped because tests use spaces and quotes in it.
    return with_key("GET", "/zorurud/deployments/reachability?name=" + base::http::query_escape(name));
  }
};

TEST_F(ReachabilityRoute, AnswersEveryProbeWith200AndTheRecord) {
  ScopedEnv env;
  env.clearProxies();
  LoopbackServer backend(backendScript());
  // The path selects the scripted answer: a base address ending in /200 is probed at /200/info.
  store("up", R"({"baseURL":")" + backend.url() + R"(/200"})");
  store("down", R"({"baseURL":")" + backend.url() + R"(/503"})");

  base::http::Response up = ask("up");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.headers.get("Content-Type"), "application/json");
  // The route ends the record with a newline, which the encoder by itself does not add.
  EXPECT_EQ(up.body, "{\"reachable\":true}\n");

  base::http::Response down = ask("down");
  // The HTTP status only says that the check was carried out. That the backend is down is told in
  // the body, so a caller must read reachable.
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, R"({"reachable":false,"code":"server-error","title":"Server error","message":")" +
                           backend.host() +
                           R"( answered with HTTP 503 Service Unavailable: the Morvane server may be down or under )"
                           R"(maintenance. Try again later."})"
                           "\n");
}

TEST_F(ReachabilityRoute, RefusesUnknownDeploymentsAndReportsDatabaseFailures) {
  // Quotes in the name come back with backslashes inside the quoted name, and the refusal is plain
  // text, not a record.
  base::http::Response missing = ask("no \"such\" one");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "There is no deployment named \"no \\\"such\\\" one\".\n");

  // The row exists but its configuration cannot be read, so the route fails with 500 before there
  // is an address to probe.
  store("broken", "not json");
  base::http::Response broken = ask("broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(
      broken.body.starts_with("Could not read the deployment from the launcher database (reading the stored "
                              "configuration of deployment \"broken\": "))
      << broken.body;
  // The parser's own words stand between the two checked ends and are left open.
  EXPECT_TRUE(broken.body.ends_with(").\n")) << broken.body;

  // Sent without the session key. This test stores no deployment "up", yet the answer is 401 and
  // not 404, so the key is checked before the name is looked up.
  auto r = get("/zorurud/deployments/reachability?name=up");
  EXPECT_EQ(serve(r).status, 401);
}

}  // namespace
}  // namespace launcher
