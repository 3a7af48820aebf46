// JSON forms of plain records. A record lists its members once, in a
// static Fields() of Field entries; Encode writes them compactly (Go's
// string escapes, invalid UTF-8 as U+FFFD) and DecodeStrict reads them:
// keys given twice in some letter case and nesting beyond a bound are
// refused by a walk of every token before anything is stored, then unknown
// members and anything after the value, and integers must be written as
// integers. Keys match fields as Go's decoder matches them: exactly first,
// else by Unicode simple case folding.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"

namespace vrx::jsonx {

// A JSON value kept as its text: decoded as written, encoded as it stands
// (it must be valid JSON). Empty means absent.
struct RawJSON {
  std::string Text;
  bool empty() const noexcept { return Text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// One member of a record: its JSON key, the record's field, and whether an
// empty value is left out when writing.
template <class R, class T>
struct Field {
  std::string_view Name;
  T R::*Ptr;
  bool OmitEmpty = false;
};

template <class R, class T>
constexpr Field<R, T> Member(std::string_view name, T R::*ptr, bool omitEmpty = false) {
  return {name, ptr, omitEmpty};
}
inline constexpr bool omitEmpty = true;

template <class T>
concept Record = requires { T::Fields(); };

// Types with their own text form in JSON (as Secret) say so with
// JSONText() and FromJSONText.
template <class T>
concept TextValue = requires(const T& v, T& w, std::string s) {
  { v.JSONText() } -> std::convertible_to<std::string_view>;
  w.FromJSONText(std::move(s));
};

namespace detail {

// The scalar parts, out of line.
void appendUint(std::string& out, uint64_t v);
void appendInt(std::string& out, int64_t v);
vrx::Error appendDouble(std::string& out, double v);
vrx::Error appendRaw(std::string& out, std::string_view text);

vrx::Error typeError(std::string_view value, std::string_view field, std::string_view type);
vrx::Error decodeString(std::string_view v, std::string& out, std::string_view field);
vrx::Error decodeBool(std::string_view v, bool& out, std::string_view field);
vrx::Error decodeUint(std::string_view v, uint64_t max, uint64_t& out, std::string_view field, std::string_view type);
vrx::Error decodeInt(std::string_view v, int64_t min, int64_t max, int64_t& out, std::string_view field,
                     std::string_view type);
vrx::Error decodeDouble(std::string_view v, double& out, std::string_view field);
vrx::Error unknownField(std::string_view keyLiteral);
// The checks before decoding: the walk of every token (syntax, nesting,
// repeated keys) and nothing after the value. Gives the value's text.
Result<std::string_view> check(std::string_view raw, size_t maxNesting);

template <class T>
std::string_view typeName() {
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else return "int64";
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (TextValue<T>) return v.JSONText().empty();
  else if constexpr (Record<T>) return false;
  else return v.empty();
}

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

template <class T>
vrx::Error encodeValue(std::string& out, const T& v);

template <class R>
vrx::Error encodeRecord(std::string& out, const R& r) {
  out.push_back('{');
  bool first = true;
  vrx::Error err;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (err) return;
          const auto& v = r.*(field.Ptr);
          if constexpr (isOptional<std::decay_t<decltype(v)>>::value) {
            if (field.OmitEmpty && !v) return;
          } else {
            if (field.OmitEmpty && isEmpty(v)) return;
          }
          if (!first) out.push_back(',');
          first = false;
          AppendString(out, field.Name);
          out.push_back(':');
          err = encodeValue(out, v);
        };
        (one(f), ...);
      },
      R::Fields());
  out.push_back('}');
  return err;
}

template <class T>
vrx::Error encodeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    appendUint(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    appendInt(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return appendDouble(out, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v);
  } else if constexpr (TextValue<T>) {
    AppendString(out, v.JSONText());
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return appendRaw(out, v.Text);
  } else if constexpr (isOptional<T>::value) {
    if (!v) {
      out += "null";
      return {};
    }
    return encodeValue(out, *v);
  } else if constexpr (isVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if (auto err = encodeValue(out, v[i])) return err;
    }
    out.push_back(']');
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    return encodeRecord(out, v);
  }
  return {};
}

template <class T>
vrx::Error decodeValue(std::string_view v, T& out, std::string_view field);

// Set while DecodeLenient runs on this thread.
inline thread_local bool skipUnknown = false;

template <class R>
vrx::Error decodeRecord(std::string_view v, R& r, std::string_view field) {
  if (v == "null") return {};
  if (v.front() != '{') return typeError(v, field, "object");
  constexpr auto fields = R::Fields();
  constexpr size_t n = std::tuple_size_v<decltype(fields)>;
  std::array<std::string_view, n> names;
  std::apply([&](const auto&... f) { names = {f.Name...}; }, fields);
  size_t pos = 0;
  std::string_view keyLit, value;
  std::string key;
  while (NextMember(v, pos, keyLit, value)) {
    key.clear();
    AppendUnquoted(key, keyLit);
    int at = MatchKey(names, key);
    if (at < 0) {
      if (skipUnknown) continue;
      return unknownField(keyLit);
    }
    vrx::Error err;
    int i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (i++ == at) err = decodeValue(value, r.*(fd.Ptr), fd.Name);
          };
          (one(f), ...);
        },
        fields);
    if (err) return err;
  }
  return {};
}

template <class T>
vrx::Error decodeValue(std::string_view v, T& out, std::string_view field) {
  if constexpr (std::is_same_v<T, RawJSON>) {
    out.Text.assign(v);
    return {};
  } else if constexpr (isOptional<T>::value) {
    if (v == "null") {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return decodeValue(v, *out, field);
  } else if constexpr (isVector<T>::value) {
    if (v == "null") {
      out.clear();
      return {};
    }
    if (v.front() != '[') return typeError(v, field, "array");
    out.clear();
    size_t pos = 0;
    std::string_view e;
    while (NextElement(v, pos, e)) {
      out.emplace_back();
      if (auto err = decodeValue(e, out.back(), field)) return err;
    }
    return {};
  } else if constexpr (Record<T>) {
    return decodeRecord(v, out, field);
  } else {
    // Go leaves every other kind of field as it is for a null.
    if (v == "null") return {};
    if constexpr (std::is_same_v<T, bool>) {
      return decodeBool(v, out, field);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      uint64_t u;
      if (auto err = decodeUint(v, std::numeric_limits<T>::max(), u, field, typeName<T>())) return err;
      out = static_cast<T>(u);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      int64_t s;
      if (auto err = decodeInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), s, field,
                               typeName<T>()))
        return err;
      out = static_cast<T>(s);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      double d;
      if (auto err = decodeDouble(v, d, field)) return err;
      out = static_cast<T>(d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      out.clear();
      return decodeString(v, out, field);
    } else {
      static_assert(TextValue<T>, "no JSON form for this type");
      std::string s;
      if (auto err = decodeString(v, s, field)) return err;
      out.FromJSONText(std::move(s));
      return {};
    }
  }
}

}  // namespace detail

// v as compact JSON.
template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  if (auto err = detail::encodeValue(out, v)) return err;
  return out;
}

// Strict decoding of raw into dst, at most maxNesting objects and arrays
// deep: empty text is the empty object and null leaves dst as it is.
template <class T>
Result<void> DecodeStrict(std::string_view raw, T& dst, size_t maxNesting) {
  auto v = detail::check(raw, maxNesting);
  if (!v) return v.error();
  if (auto err = detail::decodeValue(*v, dst, "")) return err;
  return {};
}

// As DecodeStrict, except that members the record does not know are
// skipped: how a client reads a newer server's answers.
template <class T>
Result<void> DecodeLenient(std::string_view raw, T& dst, size_t maxNesting) {
  auto v = detail::check(raw, maxNesting);
  if (!v) return v.error();
  struct guard {
    bool was = detail::skipUnknown;
    guard() { detail::skipUnknown = true; }
    ~guard() { detail::skipUnknown = was; }
  } g;
  if (auto err = detail::decodeValue(*v, dst, "")) return err;
  return {};
}

}  // namespace vrx::jsonx
