/*
 * Lays out JSON text, writes strings and values as JSON, reads one value from the front of a text
 * and compares keys. IndentJSON walks the characters without parsing, so it relies on valid input;
 * the reading and writing of values goes through Boost.JSON.
 */
#include "engine/internal/node/jsontext.h"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace vrx::node {

std::string IndentJSON(std::string_view text, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool needIndent = false;  // an opening bracket waits to see if it is empty
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; i++) out += indent;
  };
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The level deepens only when a first member or element turns up, so {} closes on its own line
    // while {"a":1} puts the member on a new one.
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      depth++;
      newline();
    }
    if (c == '"') {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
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

std::string QuoteJSON(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

std::string CompactJSON(const boost::json::value& v) { return boost::json::serialize(v); }

Result<std::pair<boost::json::value, size_t>> parseOne(std::string_view text) {
  boost::json::parser p;
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) return errs::New("json: " + ec.message());
  // Text that breaks off early is no error to write_some; release throws for it instead.
  try {
    return std::pair{p.release(), n};
  } catch (const std::exception&) {
    return errs::New("json: unexpected end of JSON input");
  }
}

bool KeyEqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vrx::node
