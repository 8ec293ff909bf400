/*
 * Turns handler results and errors into HTTP answers. The JSON forms with a fixed length share
 * write_json_body, while the plain replies, jsonReply and ErrorHTTPJson write for themselves.
 * readJSONValue and answerBadBody answer before they return an error, so a caller that gets one
 * must not reply again. Where headers are set, that comes before write_header, and the body comes
 * last.
 */
#include "launcher/routing/reply.h"

#include "base/log.h"
#include "base/status_error.h"
#include "base/text.h"

namespace launcher::routing {

void httpErr(base::http::ResponseWriter& w, std::string_view message, int status) {
  base::log::printf("{} - {}\n", status, base::quote(message));
  base::http::plain_error(w, message, status);
}

void bareReply(base::http::ResponseWriter& w, int status, std::string_view text) {
  w.write_header(status);
  if (!text.empty()) (void)w.write(text);
}

namespace {
void write_json_body(base::http::ResponseWriter& w, int status, const std::string& body, const char* log_text) {
  w.headers().set("Content-Type", "application/json; charset=utf-8");
  // The length counts the bytes of the serialized text, so body must be final here.
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.write_header(status);
  // The status has already been given, so a failed write is only logged and the caller is not
  // told.
  if (auto st = w.write(body); !st) base::log::printf("{}{}", log_text, st.error().text());
}
}  // namespace

void jsonReply(base::http::ResponseWriter& w, int status, const base::json::Value& value, std::string_view end) {
  w.write_header(status);
  (void)w.write(base::json::write(value) + std::string(end));
}

void sendJSONValue(base::http::ResponseWriter& w, const base::json::Value& value) {
  write_json_body(w, 200, base::json::write(value), "failed to write JSON response: ");
}

void sendErrorJSON(base::http::ResponseWriter& w, const base::Error& err, int status) {
  base::json::Value body = base::json::Value::object();
  // The code is sent empty even when err has one; ErrorHTTPJson is the form that fills a code in.
  body["code"] = "";
  body["error"] = err.text();
  write_json_body(w, status, base::json::write(body), "failed to write error JSON to response: ");
}

bool answerBodyTooLarge(base::http::ResponseWriter& w, const base::Error& err) {
  if (!err.has_code(base::http::kBodyTooLargeCode)) return false;
  httpErr(w, err.text(), 413);
  return true;
}

base::Result<base::json::Value> readJSONValue(base::http::ResponseWriter& w, base::http::Request& r, std::string* raw) {
  auto body = r.read_body();
  if (!body) {
    base::Error e = base::Error::wrap("failed to read request body", body.error());
    // The limit is tested on the read error itself, not on the wrapped e.
    sendErrorJSON(w, e, body.error().has_code(base::http::kBodyTooLargeCode) ? 413 : 500);
    return base::fail(e);
  }
  // Filled before parsing, so readJSON still has the text to quote when a later decode fails.
  if (raw) *raw = *body;
  auto value = base::json::parse(*body);
  // answerBadBody returns a failed status on every path, so error() can be taken from it directly.
  if (!value) return base::fail(answerBadBody(w, *body, value.error()).error());
  return std::move(*value);
}

base::Status answerBadBody(base::http::ResponseWriter& w, const std::string& raw, const base::Error& cause) {
  base::Error e =
      base::Error::wrapped_as("bad request body: " + base::redacted_body_excerpt(raw) + ": " + cause.text(), cause)
          .with_code(std::string(kBadRequestBodyCode));
  sendErrorJSON(w, e, 400);
  return base::fail(e);
}

base::Status ErrorHTTPJson(base::http::ResponseWriter& w, const base::Error& err) {
  std::string code = "unknown";
  base::json::Value info;
  int status = 500;
  // Only the error itself: a handler that wraps a collaborator's error
  // into a text of its own answers with that text as a plain failure.
  if (auto* se = err.own<base::StatusError>()) {
    code = err.code();
    info = se->Info();
    status = se->StatusCode();
  }
  base::json::Value body = base::json::Value::object();
  body["errorCode"] = code;
  body["message"] = err.text();
  // Info stays null for an error without a StatusError, and the field is then left out.
  if (!info.is_null()) body["_"] = info;
  w.headers().set("Content-Type", "application/json; charset=utf8");
  w.write_header(status);
  return w.write(base::json::write(body) + "\n");
}

}  // namespace launcher::routing
