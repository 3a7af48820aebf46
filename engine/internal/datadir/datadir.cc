/*
 * Names for entries set aside: asideName builds a marked one, movedAside recognizes it, and listed
 * sorts and shortens the names for a result. asideName steps through the name by charLen, so its
 * cut never falls inside a valid UTF-8 character.
 */
#include "engine/internal/datadir/datadir.h"

#include <algorithm>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::datadir {

// The length of the UTF-8 character at s[i]; 1 for a byte that does not
// begin a valid one.
static size_t charLen(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

std::string asideName(std::string_view name, int64_t ms) {
  std::string tail = std::string(mark) + std::to_string(ms);
  // A 13-digit ms makes the tail 9 + 13 = 22 bytes and leaves 233 for the name.
  size_t room = maxNameBytes > tail.size() ? maxNameBytes - tail.size() : 0;
  size_t end = 0;
  while (end < name.size()) {
    size_t n = charLen(name, end);
    if (end + n > room) break;
    end += n;
  }
  return std::string(name.substr(0, end)) + tail;
}

bool movedAside(std::string_view name) {
  auto at = name.rfind(mark);
  if (at == std::string_view::npos) return false;
  auto digits = name.substr(at + mark.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> listed(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  if (names.size() <= maxNamed) return names;
  // From 70 names the first 64 in sorted order stay, followed by "and 6 more".
  size_t more = names.size() - maxNamed;
  names.resize(maxNamed);
  names.push_back(gofmt::Sprintf("and %d more", more));
  return names;
}

}  // namespace vrx::datadir
