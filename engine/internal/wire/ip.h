// An IP address value: IPv4, IPv6 with an optional zone, or none at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrx::wire {

// IPv4 addresses are kept apart from their IPv4-mapped IPv6 form: the two
// compare unequal until Unmap is applied, so callers decide where mapping
// stops. An IPv4 address never carries a zone.
class IP {
 public:
  IP() = default;  // no address

  static IP V4(std::array<uint8_t, 4> b) noexcept;
  static IP V6(std::array<uint8_t, 16> b, std::string zone = {});

  // An address literal: dotted IPv4 (four decimal fields of at most 255,
  // no leading zeros) or IPv6 text with an optional non-empty "%zone".
  // Brackets, ports and anything else fail.
  static std::optional<IP> Parse(std::string_view s);
  // Only the dotted IPv4 form.
  static std::optional<IP> ParseIPv4(std::string_view s);

  bool IsValid() const noexcept { return kind_ != 0; }
  bool Is4() const noexcept { return kind_ == 4; }
  bool Is6() const noexcept { return kind_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const noexcept;
  // The IPv4 address of an IPv4-mapped one (its zone dropped); any other
  // address unchanged.
  IP Unmap() const;

  const std::string& Zone() const noexcept { return zone_; }
  // The four bytes of an IPv4 address (or the last four of an IPv6 one).
  std::array<uint8_t, 4> As4() const noexcept;
  // The sixteen bytes; an IPv4 address in its mapped form.
  std::array<uint8_t, 16> As16() const noexcept;

  // 1.2.3.4, 2001:db8::1, fe80::1%eth0, ::ffff:1.2.3.4; empty for no address.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 in the first four bytes
  uint8_t kind_ = 0;             // 0, 4 or 6
  std::string zone_;
};

}  // namespace vrx::wire
