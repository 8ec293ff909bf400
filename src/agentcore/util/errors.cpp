/*
 * Builds errors whose detail object marks what they can answer, and reads them back through that
 * same detail. CodedError and RunError attach one; ErrorCode, CauseOpt and AsRunError test for it
 * and fall back to "unknown" or nullptr.
 */
#include "agentcore/util/errors.h"

#include <memory>

namespace agentcore::util {

std::optional<base::Error> WithCode(std::string code, std::optional<base::Error> err) {
  if (!err) return std::nullopt;
  return CodedError(std::move(code), std::move(*err));
}

base::Error CodedError(std::string code, base::Error err) {
  // The text is formatted before code and err are moved from: code "not-found" over "no file"
  // gives "[not-found]: no file".
  std::string text = fmt::format("[{}]: {}", code, err.text());
  return base::Error::wrapped_as(std::move(text), std::move(err))
      .with_code(std::move(code))
      .with_detail(std::make_shared<CauserDetail>());
}

std::string ErrorCode(const base::Error& err) {
  // Codes kept by wraps and the base layer's codes (end of stream,
  // cancelled...) stay off the wire.
  if (!err.own<CodedDetail>() || err.own_code().empty()) return "unknown";
  return std::string(err.own_code());
}

const base::Error* CauseOpt(const base::Error& err) {
  if (!err.own<CauserDetail>()) return nullptr;
  return err.cause();
}

base::Error RunError(base::Error err, base::Bytes stdout_bytes, base::Bytes stderr_bytes) {
  std::string text = fmt::format("command failed with message: {}: STDOUT: {} STDERR: {}", err.text(),
                                 base::as_text(stdout_bytes), base::as_text(stderr_bytes));
  auto detail = std::make_shared<RunErrorDetail>();
  detail->Stdout = std::move(stdout_bytes);
  detail->Stderr = std::move(stderr_bytes);
  // No code is set, so ErrorCode finds an empty own code and reports "unknown".
  return base::Error::wrapped_as(std::move(text), std::move(err)).with_detail(std::move(detail));
}

const RunErrorDetail* AsRunError(const base::Error& err) { return err.own<RunErrorDetail>(); }

}  // namespace agentcore::util
