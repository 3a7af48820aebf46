/*
 * Reads IP address text, converts between the four- and sixteen-byte forms and prints addresses.
 * IP::Parse chooses the family by the first '.', ':' or '%' it meets, parse4 or parse6 fills raw
 * bytes, and V4 or V6 wraps them in a value. IPv4 bytes sit at the front of b_, but at the back of
 * a mapped IPv6 address, so the conversions look at kind_ first.
 */
#include "engine/internal/wire/ip.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vrx::wire {
namespace {

constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each field is stored when its closing dot arrives and the last one after the loop. On failure
// out may be partly written, so callers must discard it.
bool parse4(std::string_view s, uint8_t out[4]) {
  int val = 0, digits = 0, pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return false;  // leading zero: octal to some readers
      val = val * 10 + (c - '0');
      ++digits;
      // Testing after each digit also keeps val from overflowing on a long run of digits.
      if (val > 255) return false;
    } else if (c == '.') {
      // Refusing a fourth dot also keeps pos in range, leaving out[3] for the last field.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.' || pos == 3) return false;
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(val);
  return true;
}

// The caller must pass ip zeroed, since a bare "::" returns without writing it. Groups are stored
// from the left, ellipsis keeps the byte index where "::" stood, and the bytes after it are moved
// to the end last.
bool parse6(std::string_view s, std::array<uint8_t, 16>& ip) {
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      // A fifth hex digit is refused, so acc fits the two bytes it is stored in.
      if (off > 3) return false;
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    // No digits means a missing group, as in ":1" or ":::".
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // An IPv4 tail takes the last four bytes.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      uint8_t v4[4];
      if (!parse4(s, v4)) return false;
      std::memcpy(ip.data() + i, v4, 4);
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A group may be followed only by a colon with more text after it, so "1:" fails here.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // For "2001:db8::1", i is 6, ellipsis 4 and n 10: bytes 4 and 5 move to 14 and 15, then bytes
    // 4 to 13 are zeroed. Copying runs from the top down because the two areas can overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group of zeros
  }
  return true;
}

}  // namespace

IP IP::V4(std::array<uint8_t, 4> b) noexcept {
  IP ip;
  std::copy(b.begin(), b.end(), ip.b_.begin());
  ip.kind_ = 4;
  return ip;
}

IP IP::V6(std::array<uint8_t, 16> b, std::string zone) {
  IP ip;
  ip.b_ = b;
  ip.kind_ = 6;
  ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IP> IP::ParseIPv4(std::string_view s) {
  uint8_t v4[4];
  if (!parse4(s, v4)) return std::nullopt;
  return V4({v4[0], v4[1], v4[2], v4[3]});
}

std::optional<IP> IP::Parse(std::string_view s) {
  for (char c : s) {
    if (c == '.') return ParseIPv4(s);
    if (c == ':') break;
    if (c == '%') return std::nullopt;  // a zone without an address
  }
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  std::array<uint8_t, 16> b{};
  if (s.empty() || !parse6(s, b)) return std::nullopt;
  return V6(b, std::string(zone));
}

bool IP::Is4In6() const noexcept { return kind_ == 6 && std::memcmp(b_.data(), mappedPrefix, 12) == 0; }

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(As4());
}

std::array<uint8_t, 4> IP::As4() const noexcept {
  const uint8_t* p = kind_ == 6 ? b_.data() + 12 : b_.data();
  return {p[0], p[1], p[2], p[3]};
}

std::array<uint8_t, 16> IP::As16() const noexcept {
  // An IP with no address returns sixteen zero bytes, the same as "::"; IsValid tells them apart.
  if (kind_ != 4) return b_;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), mappedPrefix, 12);
  std::memcpy(out.data() + 12, b_.data(), 4);
  return out;
}

std::string IP::String() const {
  if (kind_ == 0) return {};
  if (kind_ == 4) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  } else {
    auto group = [&](int i) { return static_cast<unsigned>(b_[2 * i] << 8 | b_[2 * i + 1]); };
    // The first longest run of two or more zero groups becomes "::".
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // The strict comparison keeps the earlier of two equal runs. In 1:0:0:2:0:0:0:3 the run of
      // three replaces the run of two, giving 1:0:0:2::3.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      // "::" already holds the separators on both sides, so the first group after the run is
      // printed without another colon. A run that reaches the end leaves nothing to print.
      if (i == zeroStart) {
        out += "::";
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      fmt::format_to(std::back_inserter(out), "{:x}", group(i));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

}  // namespace vrx::wire
