// Text formatting that prints exactly as the Go conventions our texts are
// written in: printf verbs (%v %s %d %q %w %x %f ...), quoted strings and
// durations ("1.5s", "100ms", "1m0s").
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "engine/internal/errs/errs.h"

namespace vrx::gofmt {

// Decodes one UTF-8 sequence at the start of s (non-empty); returns the rune
// or -1 for an invalid byte, and its length in size (1 for an invalid byte).
int32_t DecodeRune(std::string_view s, size_t& size);

// Go's Duration.String.
std::string Duration(std::chrono::nanoseconds d);
// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, μs, ms, s,
// m, h), or the single text "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Go's strconv.Quote.
std::string Quote(std::string_view s);

struct Arg {
  enum Kind { kInt, kUint, kFloat, kBool, kStr, kBytes, kErr } kind = kStr;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;  // text of kStr; also the Error's text
  std::span<const uint8_t> bytes;
  Error err;
  // A number with a name (an enum with String): %v, %s and %q print s, %d
  // and %x the number, as Go does for integer types with a String method.
  bool named = false;
  // s alone, whatever the verb, flags and width (see Verbatim).
  bool verbatim = false;
};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// A type whose String is all it ever prints, for every verb: those that hold
// secrets, where "%x" or "%q" must not become a way round "[redacted]". It
// says so with `static constexpr bool StringForEveryVerb = true;`.
template <class T>
concept Verbatim = HasString<T> && requires { requires T::StringForEveryVerb; };

// A free String(v) found next to the type (enums name their values this way).
template <class T>
concept HasFreeString = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string>;
};

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::kErr;
    a.err = v;
    a.s = v.Message();
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::kBool;
    a.b = v;
  } else if constexpr (HasString<D>) {
    a.s = v.String();
    a.verbatim = Verbatim<D>;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::kInt;
    a.i = static_cast<int64_t>(v);
    if constexpr (HasFreeString<D>) {
      a.s = String(v);
      a.named = true;
    }
  } else if constexpr (HasFreeString<D>) {
    a.s = String(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::kFloat;
    a.f = v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.s = std::string(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const D&, std::span<const uint8_t>>) {
    a.kind = Arg::kBytes;
    a.bytes = std::span<const uint8_t>(v);
  } else if constexpr (requires { typename D::rep; typename D::period; }) {
    a.s = Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else {
    a.s = fmt::format("{}", v);
  }
  return a;
}

// Formats with Go's printf verbs. Errors given to %w are appended to wrapped
// when it is not null.
std::string Format(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Arg list[] = {MakeArg(args)..., Arg{}};
  return Format(format, std::span<const Arg>(list, sizeof...(A)));
}

}  // namespace vrx::gofmt

namespace vrx::errs {

// fmt.Errorf: the text as Go builds it; the result counts as every error
// given to a %w verb.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const gofmt::Arg list[] = {gofmt::MakeArg(args)..., gofmt::Arg{}};
  std::vector<Error> wrapped;
  std::string text = gofmt::Format(format, std::span<const gofmt::Arg>(list, sizeof...(A)), &wrapped);
  if (wrapped.empty()) return New(std::move(text));
  return Wrapping(std::move(text), std::move(wrapped));
}

}  // namespace vrx::errs
