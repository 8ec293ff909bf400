// The {"errorCode","message","_"} error form: the status and code of an error
// that itself carries a reply, and 500 "unknown" for any other, wraps of
// such an error included.
#include <gtest/gtest.h>

#include <memory>

#include "base/http.h"
#include "base/status_error.h"
#include "launcher/routing/reply.h"
#include "morvane/errors.h"

namespace launcher {

using routing::ErrorHTTPJson;

namespace {

base::http::Response answer(const base::Error& err) {
  auto r = base::http::make_request("GET", "/proxy/drives");
  return base::http::serve_in_process([&](base::http::ResponseWriter& w, base::http::Request&) {
    EXPECT_TRUE(ErrorHTTPJson(w, err));
  }, r);
}

morvane::ErrorResponse backendReply(int status, std::shared_ptr<morvane::ErrorBody> body, std::string message) {
  morvane::ErrorResponse er;
  er.Status = status;
  er.Message = std::move(message);
  er.Body = std::move(body);
  return er;
}

std::shared_ptr<morvane::ErrorBody> body(std::string code, std::string message) {
  auto b = std::make_shared<morvane::ErrorBody>();
  b->Error = std::move(code);
  b->Message = std::move(message);
  return b;
}

TEST(ErrorHTTPJson, StatusAndCodeOfTheErrorThatCarriesThem) {
  const base::Error refused = base::MakeStatusError("no entry", "not-allowed", 403);
  // The backend client wraps the reply's error as it does for every call.
  const base::Error backend = base::Error::wrap("Request failed with url: u and with status: 403",
                                                backendReply(403, body("forbidden", "go away"), "go away").AsError());
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"plain", base::Error("boom"), 500, R"({"errorCode":"unknown","message":"boom"})"},
      {"a code but no status", base::Error("gone", "path-dne"), 500, R"({"errorCode":"unknown","message":"gone"})"},
      {"status error", refused, 403, R"({"errorCode":"not-allowed","message":"no entry"})"},
      {"status error with info", base::MakeStatusError("full", "quota", 507, {{"left", 0}}), 507,
       R"({"errorCode":"quota","message":"full","_":{"left":0}})"},
      {"wrapped status error", base::Error::wrap("mounting", refused), 500,
       R"({"errorCode":"unknown","message":"mounting: no entry"})"},
      {"status error wrapped into a new text", base::Error::wrapped_as("sftp not allowed, no entry", refused), 500,
       R"({"errorCode":"unknown","message":"sftp not allowed, no entry"})"},
      {"backend reply as the client wraps it", backend, 500,
       R"({"errorCode":"unknown","message":"Request failed with url: u and with status: 403: go away"})"},
      {"backend reply itself", backendReply(403, body("forbidden", "go away"), "go away").AsError(), 403,
       R"({"errorCode":"forbidden","message":"go away","_":{"error":"forbidden","message":"go away"}})"},
      {"backend reply without a code", backendReply(404, body("", "no such thing"), "no such thing").AsError(), 404,
       R"({"errorCode":"","message":"no such thing","_":{"error":"","message":"no such thing"}})"},
      {"backend reply that is not JSON", backendReply(502, nullptr, "bad gateway").AsError(), 502,
       R"({"errorCode":"unknown","message":"bad gateway"})"},
  };
  for (const auto& c : cases) {
    auto resp = answer(c.err);
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.body + "\n") << c.name;
    EXPECT_EQ(resp.headers.get("Content-Type"), "application/json; charset=utf8") << c.name;
  }
}

}  // namespace
}  // namespace launcher
