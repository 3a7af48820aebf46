#include <unicode/uchar.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::jsonx {

void AppendFold(std::string& out, std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    auto b = static_cast<uint8_t>(key[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    size_t size;
    int32_t r = gofmt::DecodeRune(key.substr(i), size);
    if (r < 0) r = 0xFFFD;
    // Simple case folding maps every member of an orbit to one member of it,
    // so two characters fold alike exactly when they share an orbit.
    wire::AppendRune(out, static_cast<char32_t>(u_foldCase(r, U_FOLD_CASE_DEFAULT)));
    i += size;
  }
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::string fa, fb;
  AppendFold(fa, a);
  AppendFold(fb, b);
  return fa == fb;
}

int MatchKey(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return static_cast<int>(i);
  std::string folded;
  AppendFold(folded, key);
  std::string name;
  for (size_t i = 0; i < names.size(); ++i) {
    name.clear();
    AppendFold(name, names[i]);
    if (name == folded) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vrx::jsonx
