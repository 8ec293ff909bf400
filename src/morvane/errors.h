// The error of a backend reply outside 2xx, and the backend's error document.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/status_error.h"

namespace morvane {

inline constexpr std::string_view kErrNoHost = "morvane: no host specified for client";
inline constexpr std::string_view kErrInvalidBaseURL = "Invalid BaseURL";

struct StackTraceElement {
  std::string Class;
  std::string Method;
  std::string File;
  int64_t Line = 0;
};
ZR_JSON_FIELDS(StackTraceElement, ZR_FIELD(Class, "class"), ZR_FIELD(Method, "method"), ZR_FIELD(File, "file"),
               ZR_FIELD(Line, "line"))

struct ErrorBody {
  std::string Error;
  std::string Message;
  std::map<std::string, base::json::Value> Details;
  std::shared_ptr<ErrorBody> Cause;
  std::vector<StackTraceElement> Stack;
};
base::json::Value json_encode(const ErrorBody& b);
base::Status json_decode(const base::json::Value& v, ErrorBody& out);

// Attached to the error of a reply whose status is not 2xx; find it along a
// cause chain with base::Error::find<ErrorResponse>(). As a StatusError it
// gives the launcher's error reply the backend's status and body.
struct ErrorResponse : base::StatusError {
  int64_t Status = 0;
  std::string Message;
  std::shared_ptr<ErrorBody> Body;

  const std::string& Error() const { return Message; }
  int StatusCode() const override { return static_cast<int>(Status); }
  // The body's code (possibly empty) when there is a body, else "unknown".
  std::string ErrorCode() const { return Body ? Body->Error : "unknown"; }
  // The body as JSON, or null without one.
  base::json::Value Info() const override;

  // The error value carrying this detail: its text is Message and its code
  // ErrorCode() (none when that is empty).
  base::Error AsError() const;
};

}  // namespace morvane
