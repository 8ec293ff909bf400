// An error that carries its own reply to an HTTP client. The reply's code is
// the error's code (base::Error::code()); this detail adds the status and
// extra information. The reply comes from the error itself: wrapping it
// into another error gives a plain failure.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace util {

struct StatusError : base::ErrorDetail {
  virtual int StatusCode() const = 0;
  // Extra information for the client; null for none.
  virtual base::json::Value Info() const = 0;
};

// The StatusError of MakeStatusError: fixed values.
struct FixedStatus final : StatusError {
  FixedStatus(int status, base::json::Value info) : status_(status), info_(std::move(info)) {}
  int StatusCode() const override { return status_; }
  base::json::Value Info() const override { return info_; }

 private:
  int status_;
  base::json::Value info_;
};

// An error whose text is text and whose reply is code and status.
inline base::Error MakeStatusError(std::string text, std::string code, int status,
                                   base::json::Value info = nullptr) {
  return base::Error(std::move(text), std::move(code))
      .with_detail(std::make_shared<FixedStatus>(status, std::move(info)));
}

}  // namespace util
