/*
 * Writes JSON text from Boost.JSON values, and re-indents or reads JSON that is already text.
 * CompactJSON walks a value through the recursive appendCompact, which hands object keys and
 * strings to AppendString, where the escaping is decided; QuoteJSON uses the same routine for a
 * lone string. IndentJSON works on characters, not values, and does not check the syntax. parseOne
 * goes the other way and is the one that reports errors.
 */
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"

namespace vrx::jsonx {

void AppendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 15]);
      }
      start = ++i;
      continue;
    }
    size_t size;
    int32_t r = gofmt::DecodeRune(s.substr(i), size);
    if (r < 0 || r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r < 0 ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string QuoteJSON(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

namespace {

void appendCompact(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, kv.key());
        out.push_back(':');
        appendCompact(out, kv.value());
      }
      out.push_back('}');
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendCompact(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      return;
    // Null, booleans and numbers hold no text to escape, so the library can write them.
    default:
      out += boost::json::serialize(v);
  }
}

}  // namespace

std::string CompactJSON(const boost::json::value& v) {
  std::string out;
  appendCompact(out, v);
  return out;
}

std::string IndentJSON(std::string_view text, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool needIndent = false;  // an opening bracket waits to see if it is empty
  // With a two-space indent, {"a":[]} becomes three lines: the brace, the indented "a": [] and the
  // closing brace. The prefix is written after line breaks, so the first line has none.
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; i++) out += indent;
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      depth++;
      newline();
    }
    if (c == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string. If
      // the string is unterminated, j can pass the end and substr clamps the length.
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      out.append(text.substr(i, j + 1 - i));
      i = j;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: stays on one line
        } else {
          depth--;
          newline();
        }
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::pair<boost::json::value, size_t>> parseOne(std::string_view text) {
  boost::json::parser p;
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) return errs::New("json: " + ec.message());
  try {
    // n is the number of bytes consumed, which lets a caller find what follows the value. release
    // throws if the value is incomplete.
    return std::pair{p.release(), n};
  } catch (const std::exception&) {
    return errs::New("json: unexpected end of JSON input");
  }
}

}  // namespace vrx::jsonx
