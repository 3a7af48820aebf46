/*
 * Decodes and lower-cases single code points for the key functions, leaving the check of each
 * UTF-8 sequence to wire::RuneLen.
 */
#include "engine/internal/policy/keys.h"

#include <unicode/uchar.h>

#include "engine/internal/wire/utf8.h"

namespace vrx::policy {

char32_t lowerRune(char32_t r) noexcept { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }

size_t decodeRune(std::string_view s, size_t i, char32_t* r) noexcept {
  size_t n = wire::RuneLen(s.substr(i));
  if (n == 0) return 0;
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  // The masks strip the marker bits: C3 89 gives (3 << 6) | 9 = C9. Nothing is written to r when
  // the length is 0.
  switch (n) {
    case 1:
      *r = b(0);
      break;
    case 2:
      *r = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      *r = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      *r = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  return n;
}

}  // namespace vrx::policy
