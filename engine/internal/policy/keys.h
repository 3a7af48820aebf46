// The keys that application entries and processes are compared by. A rule's
// entry and a process's path or name go through the same functions, so the
// two keys can only agree or differ for a real reason.
//
// Out is any byte sink with push_back and size: a std::string while parsing,
// a fixed buffer while deciding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/internal/wire/utf8.h"

namespace vrx::policy {

// The simple lower-case mapping of one code point.
char32_t lowerRune(char32_t r) noexcept;
// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when the
// byte there does not begin one.
size_t decodeRune(std::string_view s, size_t i, char32_t* r) noexcept;

inline bool isSeparator(char c) noexcept { return c == '/' || c == '\\'; }

inline char lowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class S>
void lowerASCIIInPlace(S& s) noexcept {
  for (char& c : s) c = lowerASCII(c);
}

// Appends the lower-case form of the character that starts at s[i] and gives
// the index after it. A byte that does not begin a valid sequence is copied
// as it is.
template <class Out>
size_t appendLower(Out& out, std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
    return i + 1;
  }
  char32_t r;
  size_t n = decodeRune(s, i, &r);
  if (n == 0) {
    out.push_back(static_cast<char>(b));
    return i + 1;
  }
  wire::AppendRune(out, lowerRune(r));
  return i + n;
}

// The path key: the executable's absolute path exactly as the system reports
// it, byte for byte. A negative limit means none; with a limit, false as
// soon as the key is longer than limit bytes.
template <class Out>
bool appendPath(Out& out, std::string_view path, ptrdiff_t limit) {
  if (limit >= 0 && path.size() > static_cast<size_t>(limit)) return false;
  for (char c : path) out.push_back(c);
  return true;
}

// The name key: the text after the last separator, lowered character by
// character, without a trailing ".exe". With a limit, copying stops once the
// key is more than limit + 4 bytes (it may still lose ".exe"), and the final
// key must be at most limit bytes.
template <class Out>
bool appendName(Out& out, std::string_view text, ptrdiff_t limit) {
  size_t from = 0;
  for (size_t i = text.size(); i > 0; --i) {
    if (isSeparator(text[i - 1])) {
      from = i;
      break;
    }
  }
  size_t start = out.size();
  for (size_t i = from; i < text.size();) {
    if (limit >= 0 && out.size() - start > static_cast<size_t>(limit) + 4) return false;
    i = appendLower(out, text, i);
  }
  size_t n = out.size() - start;
  if (n >= 4) {
    std::string_view tail(&out[out.size() - 4], 4);
    if (tail == ".exe") {
      for (int k = 0; k < 4; ++k) out.pop_back();
      n -= 4;
    }
  }
  return limit < 0 || n <= static_cast<size_t>(limit);
}

// A sink over a caller's fixed array; the limits above keep every write
// within it.
struct fixedBytes {
  char* p;
  size_t n = 0;
  size_t cap;

  void push_back(char c) noexcept {
    if (n < cap) p[n] = c;
    ++n;
  }
  void pop_back() noexcept { --n; }
  size_t size() const noexcept { return n; }
  char& operator[](size_t i) noexcept { return p[i]; }
  std::string_view view() const noexcept { return {p, n}; }
};

}  // namespace vrx::policy
