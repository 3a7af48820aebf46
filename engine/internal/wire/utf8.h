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

}  // namespace vrx::wire
