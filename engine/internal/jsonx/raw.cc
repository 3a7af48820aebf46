#include <cstring>

#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/wire/utf8.h"

// These walk text the reader has already accepted, so they look only for
// the bytes that end a token and never check anything else.

namespace vrx::jsonx {

namespace {

bool rawSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t rawSkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && rawSpace(s[i])) ++i;
  return i;
}

// The index after the string literal that opens at s[i].
size_t rawStringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size();) {
    const void* hit = std::memchr(s.data() + i, '"', s.size() - i);
    if (!hit) return s.size();
    size_t q = static_cast<const char*>(hit) - s.data();
    // The quote closes the literal unless an odd run of backslashes leads up to it.
    size_t b = q;
    while (b > i && s[b - 1] == '\\') --b;
    if ((q - b) % 2 == 0) return q + 1;
    i = q + 1;
  }
  return s.size();
}

// The index after the value that starts at s[i].
size_t rawValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return rawStringEnd(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = rawStringEnd(s, i);
        continue;
      }
      ++i;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i;
      }
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !rawSpace(s[i])) ++i;
  return i;
}

// Steps past the opening bracket or the separator before the next item;
// false at the closing bracket.
bool rawNextItem(std::string_view s, size_t& pos) {
  pos = rawSkipSpace(s, pos);
  if (pos >= s.size()) return false;
  if (s[pos] == '{' || s[pos] == '[' || s[pos] == ',') pos = rawSkipSpace(s, pos + 1);
  return pos < s.size() && s[pos] != '}' && s[pos] != ']';
}

int rawHex(std::string_view s, size_t at) {
  int v = 0;
  for (size_t k = at; k < at + 4 && k < s.size(); ++k) {
    char c = s[k];
    v = v * 16 + (c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

std::string_view RawValue(std::string_view text, size_t at) {
  size_t i = rawSkipSpace(text, at);
  return text.substr(i, rawValueEnd(text, i) - i);
}

bool NextMember(std::string_view obj, size_t& pos, std::string_view& key, std::string_view& value) {
  if (!rawNextItem(obj, pos)) return false;
  size_t k = rawStringEnd(obj, pos);
  key = obj.substr(pos, k - pos);
  size_t colon = rawSkipSpace(obj, k);
  size_t v = rawSkipSpace(obj, colon + 1);
  pos = rawValueEnd(obj, v);
  value = obj.substr(v, pos - v);
  return true;
}

bool NextElement(std::string_view arr, size_t& pos, std::string_view& value) {
  if (!rawNextItem(arr, pos)) return false;
  size_t v = pos;
  pos = rawValueEnd(arr, v);
  value = arr.substr(v, pos - v);
  return true;
}

void AppendUnquoted(std::string& out, std::string_view lit) {
  std::string_view s = lit.substr(1, lit.size() >= 2 ? lit.size() - 2 : 0);
  for (size_t i = 0; i < s.size();) {
    const void* hit = std::memchr(s.data() + i, '\\', s.size() - i);
    size_t b = hit ? static_cast<const char*>(hit) - s.data() : s.size();
    out.append(s.substr(i, b - i));
    if (b + 1 >= s.size()) break;
    char e = s[b + 1];
    i = b + 2;
    switch (e) {
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: out.push_back(e); continue;  // '"', '\\', '/'
    }
    char32_t r = static_cast<char32_t>(rawHex(s, i));
    i += 4;
    if (r >= 0xD800 && r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      auto lo = static_cast<char32_t>(rawHex(s, i + 2));
      if (lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        i += 6;
      }
    }
    if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
    wire::AppendRune(out, r);
  }
}

}  // namespace vrx::jsonx
