// Coded errors and command failures of the agent.
//
// A coded error carries a short kebab-case code beside its message and
// prints "[code]: message"; it answers Cause with the error it wraps.
// Conversion to the wire form (connection::ToVMError) follows only Cause,
// so a chain of coded errors becomes a chain of wire errors while errors
// merely wrapped for context (base::Error::wrap) end the chain.
//
// In base::Error terms: an error answers ErrorCode when it carries a
// CodedDetail and its own code (not one a wrap keeps from further down, nor
// the base layer's codes such as the end of a stream), and answers Cause
// when it carries a CauserDetail. All values are immutable and may be
// shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"

namespace agentcore::util {

// Marks an error whose own code is its ErrorCode.
struct CodedDetail : base::ErrorDetail {};
// Marks an error whose cause() is its Cause (and whose own code, if any, is
// its ErrorCode).
struct CauserDetail : CodedDetail {};

// What a failed command printed; attached to the error RunError makes.
struct RunErrorDetail : CauserDetail {
  base::Bytes Stdout;
  base::Bytes Stderr;
};

// Nothing for no error, else CodedError(code, *err).
std::optional<base::Error> WithCode(std::string code, std::optional<base::Error> err);
// "[code]: <err's text>", code set, Cause = err.
base::Error CodedError(std::string code, base::Error err);

// CodedError over a plain error whose text is the formatted message.
template <class... Args>
base::Error CodedErrorf(std::string code, fmt::format_string<Args...> format, Args&&... args) {
  return CodedError(std::move(code), base::Error(fmt::format(format, std::forward<Args>(args)...)));
}
// Defines `const base::Error& fn()`, a coded error with a fixed message made
// once, so that every caller gets the same value.
#define ZR_DEFINE_CODED_ERROR(fn, code, message)                                                           \
  const base::Error& fn() {                                                                                \
    static const base::Error e = ::agentcore::util::CodedError(code, ::base::Error(std::string(message))); \
    return e;                                                                                              \
  }

// As CodedErrorf for a message that embeds wrapped's text ("%w"): the plain
// error keeps wrapped for look-ups, but does not answer Cause.
template <class... Args>
base::Error CodedErrorWrapf(std::string code, base::Error wrapped, fmt::format_string<Args...> format,
                            Args&&... args) {
  return CodedError(std::move(code),
                    base::Error::wrapped_as(fmt::format(format, std::forward<Args>(args)...), std::move(wrapped)));
}

// The own code of an error that answers ErrorCode, or "unknown".
std::string ErrorCode(const base::Error& err);
// The error's Cause when it answers one, else nullptr.
const base::Error* CauseOpt(const base::Error& err);

// The error of a failed command: "command failed with message: <err>:
// STDOUT: <stdout> STDERR: <stderr>", no code, Cause = err.
base::Error RunError(base::Error err, base::Bytes stdout_bytes, base::Bytes stderr_bytes);
// The RunError details when err itself is one, else nullptr.
const RunErrorDetail* AsRunError(const base::Error& err);

}  // namespace agentcore::util
