/*
 * Decodes one sequence at a time and judges the decoded value; ValidUTF8 steps through a string by
 * those lengths, while CutUTF8 looks only at byte patterns and validates nothing.
 */
#include "engine/internal/wire/utf8.h"

#include <cstdint>

namespace vrx::wire {

size_t RuneLen(std::string_view s) noexcept {
  auto c = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = c(0);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((c(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c(i) & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 has the right shape but decodes to 0, below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

bool ValidUTF8(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = RuneLen(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view CutUTF8(std::string_view s, size_t max) noexcept {
  if (s.size() <= max) return s;
  // s[max] exists because s is longer. With C3 A9 and max 1, s[1] is a continuation byte, so the
  // cut drops to 0.
  size_t i = max;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return s.substr(0, i);
}

}  // namespace vrx::wire
