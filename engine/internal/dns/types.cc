// Record types by mnemonic, for the control API and the logs.
#include <array>
#include <charconv>
#include <utility>

#include "engine/internal/dns/msg.h"

namespace vrx::dns {

namespace {

constexpr std::array<std::pair<uint16_t, std::string_view>, 13> typeMnemonics{{
    {1, "A"},
    {2, "NS"},
    {5, "CNAME"},
    {6, "SOA"},
    {12, "PTR"},
    {15, "MX"},
    {16, "TXT"},
    {28, "AAAA"},
    {33, "SRV"},
    {64, "SVCB"},
    {65, "HTTPS"},
    {255, "ANY"},
    {257, "CAA"},
}};

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

// The mnemonics are tried first, then the generic form, so "https", "HTTPS" and "type65" all give
// 65. The number need not be in the table: "TYPE999" gives 999.
std::optional<uint16_t> ParseType(std::string_view text) {
  for (const auto& [num, name] : typeMnemonics) {
    if (equalFold(text, name)) return num;
  }
  if (text.size() < 5 || !equalFold(text.substr(0, 4), "TYPE")) return std::nullopt;
  auto digits = text.substr(4);
  // The size check above ensures that digits[0] exists. Refusing a leading zero leaves each number
  // one spelling ("TYPE065" fails), and five digits hold v to 99999, so from_chars cannot
  // overflow.
  if (digits.size() > 5 || digits[0] == '0') return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// A type without a mnemonic gets the generic form that ParseType reads.
std::string TypeName(uint16_t typ) {
  for (const auto& [num, name] : typeMnemonics) {
    if (num == typ) return std::string(name);
  }
  return "TYPE" + std::to_string(typ);
}

}  // namespace vrx::dns
