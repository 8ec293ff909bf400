// An error that carries its own reply: a short code, extra information for
// the client and an HTTP status. Attach it to a base::Error as its detail.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace util {

struct StatusError : base::ErrorDetail {
  std::string ErrorCode;
  base::json::Value Info;  // null: none
  int StatusCode = 500;
};

// An error whose text is text and whose reply is code and status.
inline base::Error MakeStatusError(std::string text, std::string code, int status,
                                   base::json::Value info = nullptr) {
  auto d = std::make_shared<StatusError>();
  d->ErrorCode = std::move(code);
  d->StatusCode = status;
  d->Info = std::move(info);
  return base::Error(std::move(text)).with_detail(std::move(d));
}

}  // namespace util
