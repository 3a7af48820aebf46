// UTF-8 checks and cuts, by the rules of the peer's decoder: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace vrx::wire {

// Length of the valid sequence at the start of s (non-empty); 0 when the
// first byte does not begin one.
size_t RuneLen(std::string_view s) noexcept;
bool ValidUTF8(std::string_view s) noexcept;
// The longest start of s of at most max bytes that does not end inside a
// character: the cut falls on a character's first byte.
std::string_view CutUTF8(std::string_view s, size_t max) noexcept;

// Appends the UTF-8 form of r (at most U+10FFFF) to any byte sink with
// push_back.
template <class Out>
void AppendRune(Out& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace vrx::wire
