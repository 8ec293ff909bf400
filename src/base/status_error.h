// An error that carries its own reply to an HTTP client. The reply's code is
// the error's code (Error::code()); this detail adds the status and
// extra information. The reply comes from the error itself: wrapping it
// into another error gives a plain failure.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace base {

struct StatusError : ErrorDetail {
  virtual int StatusCode() const = 0;
  // Extra information for the client; null for none.
  virtual json::Value Info() const = 0;
};

// The StatusError of MakeStatusError: fixed values.
struct FixedStatus final : StatusError {
  FixedStatus(int status, json::Value info) : status_(status), info_(std::move(info)) {}
  int StatusCode() const override { return status_; }
  json::Value Info() const override { return info_; }

 private:
  int status_;
  json::Value info_;
};

// An error whose text is text and whose reply is code and status.
inline Error MakeStatusError(std::string text, std::string code, int status, json::Value info = nullptr) {
  return Error(std::move(text), std::move(code))
      .with_detail(std::make_shared<FixedStatus>(status, std::move(info)));
}

}  // namespace base
