/*
 * Turns scalars into JSON text and back for the record templates, and vets a whole document before
 * any of it is decoded. Decoding starts at check, whose Scan accepts the syntax; the decode
 * functions then look only at a token's first byte or its digits, and need it non-empty. Encoders
 * append to the caller's string, and failures come back as errors naming the field.
 */
#include "engine/internal/jsonx/record.h"

#include <charconv>
#include <cmath>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::jsonx::detail {

void appendUint(std::string& out, uint64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Numbers as Go writes a float64: plain decimals from 1e-6 up to 1e21, the
// shortest exponent form outside, both the shortest text that reads back.
vrx::Error appendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return errs::New("json: unsupported value: " + gofmt::Sprintf("%v", v));
  char buf[64];
  double a = std::fabs(v);
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  if (!plain) {
    // e-07 becomes e-7, as Go cleans it.
    size_t e = s.find('e');
    // Only a two-digit exponent padded with a zero is shortened: 1e-07 has its e at 1 and a 0 at
    // 3, giving 1e-7, while 1e+21 stays.
    if (e != std::string_view::npos && e + 3 < s.size() && s[e + 2] == '0') {
      out.append(s.substr(0, e + 2));
      out.append(s.substr(e + 3));
      return {};
    }
  }
  out.append(s);
  return {};
}

vrx::Error appendRaw(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "null";
    return {};
  }
  // With no nesting bound here and Shape ignored, repeated keys pass; broken syntax or text after
  // the value fails.
  auto r = Scan(text, std::numeric_limits<size_t>::max());
  if (r.Syntax) return errs::Errorf("json: invalid raw value: %w", r.Syntax);
  out.append(RawValue(text));
  return {};
}

vrx::Error typeError(std::string_view value, std::string_view field, std::string_view type) {
  std::string kind;
  switch (value.front()) {
    case '"': kind = "string"; break;
    case '{': kind = "object"; break;
    case '[': kind = "array"; break;
    case 't':
    case 'f': kind = "bool"; break;
    default: kind = "number " + std::string(value);
  }
  if (field.empty())
    return errs::New(gofmt::Sprintf("json: cannot unmarshal %s into a value of type %s", kind, type));
  return errs::New(gofmt::Sprintf("json: cannot unmarshal %s into field %s of type %s", kind, field, type));
}

vrx::Error decodeString(std::string_view v, std::string& out, std::string_view field) {
  if (v.front() != '"') return typeError(v, field, "string");
  // Appends, so the caller must hand in an empty string.
  AppendUnquoted(out, v);
  return {};
}

vrx::Error decodeBool(std::string_view v, bool& out, std::string_view field) {
  if (v == "true") out = true;
  else if (v == "false") out = false;
  else return typeError(v, field, "bool");
  return {};
}

namespace {

// Only an integer's own form counts: "1e3", "1.0" and, for unsigned
// fields, "-0" are refused even where their value would fit.
bool apiIntegerToken(std::string_view digits) {
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

vrx::Error decodeUint(std::string_view v, uint64_t max, uint64_t& out, std::string_view field,
                      std::string_view type) {
  if (!apiIntegerToken(v)) return typeError(v, field, type);
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  // out already holds the number when the range check fails: 300 for a uint8 is parsed, then
  // refused against 255. Callers must use out only on success.
  if (r.ec != std::errc() || out > max) return typeError(v, field, type);
  return {};
}

vrx::Error decodeInt(std::string_view v, int64_t min, int64_t max, int64_t& out, std::string_view field,
                     std::string_view type) {
  // One leading minus is dropped for the digit check, so a signed field takes "-0" as 0.
  if (!apiIntegerToken(v.front() == '-' ? v.substr(1) : v)) return typeError(v, field, type);
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  if (r.ec != std::errc() || out < min || out > max) return typeError(v, field, type);
  return {};
}

vrx::Error decodeDouble(std::string_view v, double& out, std::string_view field) {
  if (v.front() != '-' && (v.front() < '0' || v.front() > '9')) return typeError(v, field, "float64");
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  // A number too large for a double, such as 1e999, ends here.
  if (r.ec != std::errc()) return typeError(v, field, "float64");
  return {};
}

vrx::Error unknownField(std::string_view keyLiteral) {
  std::string key;
  AppendUnquoted(key, keyLiteral);
  return errs::New("json: unknown field " + gofmt::Quote(key));
}

Result<std::string_view> check(std::string_view raw, size_t maxNesting) {
  if (raw.empty()) raw = "{}";
  auto r = Scan(raw, maxNesting);
  // Trailing data also sets Syntax, so it is held back until Shape is tested: {"a":1,"A":1} {}
  // reports the repeated key.
  if (r.Syntax && !r.Trailing) return r.Syntax;
  if (r.Shape) return r.Shape;
  if (r.Trailing) return errs::New("data after the value");
  // The result is a view into raw, whose text must outlive the decoding.
  return RawValue(raw);
}

}  // namespace vrx::jsonx::detail
