/*
 * Prints actions and geo references as the words and prefixes that rules use, and checks
 * identifiers against one fixed alphabet.
 */
#include "engine/internal/policy/policy.h"

#include <array>

namespace vrx::policy {

namespace {
constexpr std::array<std::string_view, 4> actionNames = {"", "node", "direct", "block"};
}  // namespace

std::string_view String(Action a) noexcept {
  auto i = static_cast<size_t>(a);
  // Value 0 has an empty placeholder in the table, so it is refused here together with values past
  // the end, before the lookup.
  if (i == 0 || i >= actionNames.size()) return "unknown";
  return actionNames[i];
}

std::string GeoRef::String() const {
  if (Kind == GeoKind::GeoIP) return "geoip:" + Name;
  std::string s = "geosite:" + Name;
  if (!Attr.empty()) s += "@" + Attr;
  return s;
}

bool ValidID(std::string_view id) noexcept {
  if (id.empty() || id.size() > maxIDLen || id == "auto") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vrx::policy
