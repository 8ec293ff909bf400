// The reply helpers shared by the launcher's handlers and the three error
// forms: plain text (httpErr), {"code","error"} (sendErrorJSON) and
// {"errorCode","message","_"} (ErrorHTTPJson).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_record.h"

namespace launcher::routing {

// Logs "%d - %q" and answers the plain-text error form.
void httpErr(base::http::ResponseWriter& w, std::string_view message, int status);
// A bare reply: the status and the text exactly, no line end.
void bareReply(base::http::ResponseWriter& w, int status, std::string_view text);
// status with the value as JSON and end after it, no content type of its own.
void jsonReply(base::http::ResponseWriter& w, int status, const base::json::Value& value, std::string_view end = {});
// 200 with the value as JSON (HTML characters escaped, no line end).
void sendJSONValue(base::http::ResponseWriter& w, const base::json::Value& value);
template <class T>
void sendJSON(base::http::ResponseWriter& w, const T& value) {
  sendJSONValue(w, base::json::encode(value));
}
void sendErrorJSON(base::http::ResponseWriter& w, const base::Error& err, int status);
// The 413 answer, in the plain-text form, when err is a request body past
// its limit (base::http::kBodyTooLargeCode); false, answering nothing, for
// any other error.
bool answerBodyTooLarge(base::http::ResponseWriter& w, const base::Error& err);
// Reads and parses the body; on failure it has answered (413 for a body
// past its limit, 500 for another read error, 400 for bad JSON; the
// sendErrorJSON form). raw receives the body text.
base::Result<base::json::Value> readJSONValue(base::http::ResponseWriter& w, base::http::Request& r,
                                              std::string* raw = nullptr);
// The code of the error answerBadBody gives.
inline constexpr std::string_view kBadRequestBodyCode = "bad-request-body";
// The 400 answer for a body that does not parse or decode:
// "bad request body: <body>: <cause>", the body quoted as
// base::redacted_body_excerpt gives it (cut short, secrets hidden); the
// error has kBadRequestBodyCode and wraps cause.
base::Status answerBadBody(base::http::ResponseWriter& w, const std::string& raw, const base::Error& cause);
// readJSON: reads the body and decodes it into out; on failure it has answered.
template <class T>
base::Status readJSON(base::http::ResponseWriter& w, base::http::Request& r, T& out) {
  std::string raw;
  TRY_ASSIGN(auto value, readJSONValue(w, r, &raw));
  if (auto st = base::json::decode(value, out); !st) return answerBadBody(w, raw, st.error());
  return {};
}
// The ErrorHTTPJson form: 500 "unknown" unless err itself carries a
// base::StatusError (its causes are not searched), which gives the status
// and info, with err's code.
base::Status ErrorHTTPJson(base::http::ResponseWriter& w, const base::Error& err);

}  // namespace launcher::routing
