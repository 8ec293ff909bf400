// Methods the page calls by name, with JSON arguments and a JSON result.
//
// A typed method takes parameters of the kinds std::string, int64_t, int,
// bool, base::Bytes (standard base64 text on the wire) or base::json::Value
// (any JSON), and returns void (null), one of those kinds, or a Result of
// one; a failed Result rejects the page's call with the error's text.
//
// Threading: a Bindings table is filled before the window runs and read
// only afterwards; call() may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace platform::window {

using MethodResult = base::Result<base::json::Value>;
// args is a JSON array.
using Method = std::function<MethodResult(const base::json::Value& args)>;

namespace detail {

base::Result<std::string> argString(const base::json::Value& v);
base::Result<int64_t> argInt(const base::json::Value& v);
base::Result<bool> argBool(const base::json::Value& v);
base::Result<base::Bytes> argBytes(const base::json::Value& v);

template <class T>
base::Result<T> decodeArg(const base::json::Value& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    return argString(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    return argBool(v);
  } else if constexpr (std::is_same_v<U, base::Bytes>) {
    return argBytes(v);
  } else if constexpr (std::is_same_v<U, base::json::Value>) {
    return v;
  } else {
    static_assert(std::is_integral_v<U>, "unsupported parameter type");
    auto n = argInt(v);
    if (!n) return std::unexpected(n.error());
    return static_cast<U>(*n);
  }
}

template <class R>
MethodResult encodeResult(R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<U, base::Bytes>) {
    return base::json::Value(base::base64_encode(r));
  } else {
    return base::json::Value(std::forward<R>(r));
  }
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

template <class R, class... A, size_t... I>
MethodResult invoke(const std::string& name, const std::function<R(A...)>& fn, const base::json::Value& args,
                    std::index_sequence<I...>) {
  std::tuple<base::Result<std::remove_cvref_t<A>>...> decoded{decodeArg<A>(args[I])...};
  base::Error bad;
  bool ok = true;
  size_t index = 0;
  auto check = [&](const auto& d) {
    ++index;
    if (ok && !d) {
      ok = false;
      bad = base::Error(name + ": argument " + std::to_string(index) + ": " + d.error().text());
    }
  };
  (check(std::get<I>(decoded)), ...);
  (void)check;
  if (!ok) return std::unexpected(std::move(bad));
  if constexpr (std::is_void_v<R>) {
    fn(std::move(*std::get<I>(decoded))...);
    return base::json::Value(nullptr);
  } else if constexpr (IsResult<R>::value) {
    auto r = fn(std::move(*std::get<I>(decoded))...);
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return base::json::Value(nullptr);
    } else {
      return encodeResult(std::move(*r));
    }
  } else {
    return encodeResult(fn(std::move(*std::get<I>(decoded))...));
  }
}

}  // namespace detail

class Bindings {
 public:
  // Adds a method taking the raw JSON argument list.
  void add(std::string name, Method method);

  // Adds a typed method; the argument count must match exactly.
  template <class R, class... A>
  void bind(std::string name, std::function<R(A...)> fn) {
    std::string label = name;
    add(std::move(name), [label, fn = std::move(fn)](const base::json::Value& args) -> MethodResult {
      if (!args.is_array()) return base::fail(label + ": arguments must be a list");
      if (args.size() != sizeof...(A)) {
        return base::fail(label + ": expected " + std::to_string(sizeof...(A)) + " arguments, got " +
                          std::to_string(args.size()));
      }
      return detail::invoke(label, fn, args, std::index_sequence_for<A...>{});
    });
  }
  template <class F>
  void bind(std::string name, F fn) {
    bind(std::move(name), std::function(std::move(fn)));
  }

  // Runs the named method; an unknown name fails with
  // "no bound method named <name>".
  MethodResult call(std::string_view name, const base::json::Value& args) const;
  std::vector<std::string> names() const;
  bool empty() const { return methods_.empty(); }

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace platform::window
