/*
 * Sorts names into classes by their last labels and turns reverse-lookup names into addresses. The
 * class tests share underSuffix, which respects label boundaries, and a name may belong to more
 * than one class, as localhost is both local and a localhost name. Letters are compared as given,
 * so an upper-case name would match no suffix.
 */
#include "engine/internal/dns/names.h"

#include <array>

#include "engine/internal/dns/msg.h"

namespace vrx::dns {

namespace ip = boost::asio::ip;

namespace {

constexpr std::array<std::string_view, 4> localSuffixes{"local", "home.arpa", "lan", "localhost"};
constexpr std::array<std::string_view, 2> nonexistentSuffixes{"invalid", "onion"};

// name is suffix or lies under it.
bool underSuffix(std::string_view name, std::string_view suffix) {
  if (name == suffix) return true;
  // The byte before the suffix must be a dot: a.lan matches lan, while mylan does not.
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

// One to three digits without a leading zero, at most 255.
std::optional<uint8_t> octetLabel(std::string_view l) {
  if (l.empty() || l.size() > 3 || (l.size() > 1 && l[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : l) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool localName(std::string_view name) {
  // The root, an empty name, holds no dot either and so counts as local.
  if (name.find('.') == std::string_view::npos || name == connectivityCheckName) return true;
  for (auto s : localSuffixes) {
    if (underSuffix(name, s)) return true;
  }
  return false;
}

bool nonexistentName(std::string_view name) {
  for (auto s : nonexistentSuffixes) {
    if (underSuffix(name, s)) return true;
  }
  return false;
}

bool localhostName(std::string_view name) { return underSuffix(name, "localhost"); }

ip::address loopbackAddr(uint16_t typ) {
  if (typ == TypeAAAA) return ip::address_v6::loopback();
  return ip::address_v4::loopback();
}

std::optional<ip::address> reverseAddr(std::string_view name) {
  constexpr std::string_view v4Suffix = ".in-addr.arpa", v6Suffix = ".ip6.arpa";
  if (name.ends_with(v4Suffix)) {
    auto rest = name.substr(0, name.size() - v4Suffix.size());
    ip::address_v4::bytes_type b{};
    // Octets come in reverse, so b is filled from the back: 4.3.2.1.in-addr.arpa gives 1.2.3.4.
    for (int i = 3; i >= 0; --i) {
      auto dot = rest.find('.');
      // A dot must follow each octet but the last, so exactly four labels pass.
      if ((i == 0) != (dot == std::string_view::npos)) return std::nullopt;
      auto octet = octetLabel(rest.substr(0, dot));
      if (!octet) return std::nullopt;
      b[i] = *octet;
      rest = i == 0 ? std::string_view{} : rest.substr(dot + 1);
    }
    return ip::address_v4(b);
  }
  if (name.ends_with(v6Suffix)) {
    auto rest = name.substr(0, name.size() - v6Suffix.size());
    // 32 nibbles and the 31 dots between them.
    if (rest.size() != 63) return std::nullopt;
    ip::address_v6::bytes_type b{};
    for (int i = 0; i < 32; ++i) {
      int v = nibble(rest[2 * i]);
      // No dot follows the last nibble, and index 63 would be past the end.
      if (v < 0 || (i < 31 && rest[2 * i + 1] != '.')) return std::nullopt;
      // The first nibble is the low half of the last byte.
      int byte = 15 - i / 2;
      b[byte] |= static_cast<uint8_t>(i % 2 == 0 ? v : v << 4);
    }
    ip::address_v6 v6(b);
    // ParseAnswer also gives mapped addresses as IPv4, so results from the two can be compared.
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    return v6;
  }
  return std::nullopt;
}

bool privateAddr(const ip::address& a) {
  if (a.is_v4()) {
    auto v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) || (v >> 24) == 127 ||
           (v >> 16) == (169u << 8 | 254);
  }
  auto b = a.to_v6().to_bytes();
  // In order: fc00::/7, ::1 and fe80::/10.
  return (b[0] & 0xFE) == 0xFC || a.to_v6().is_loopback() || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace vrx::dns
