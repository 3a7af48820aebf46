/*
 * Builds, checks, prints and encodes destinations. HostAddr hands its text to IPAddr or
 * DomainAddr, and both end in validated, so a successful result has passed Validate. On the wire
 * an address is a type byte, the body and a big-endian port; AppendAddr validates and then has
 * PutAddr fill the room that AddrLen computed. ReadAddr goes the other way but checks only type
 * and length, so its callers must run Validate on the RawAddr themselves.
 */
#include "engine/internal/wire/addr.h"

#include <cstring>

#include <fmt/format.h>

#include "engine/internal/wire/errors.h"

namespace vrx::wire {

bool ValidDomain(std::string_view name) noexcept {
  if (name.empty() || name.size() > MaxDomainLen) return false;
  // Bytes since the last dot. Zero at a dot means a leading or doubled dot, and zero at the end
  // means a trailing one or no label.
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > maxLabelLen) return false;
  }
  return label > 0;
}

bool ValidDomain(std::span<const uint8_t> name) noexcept {
  return ValidDomain(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

Result<void> Addr::Validate() const {
  if (Port == 0) return ErrInvalidAddr;
  if (IP.IsValid()) {
    // A zone is refused because the wire form has no place for it.
    if (!Domain.empty() || !IP.Zone().empty()) return ErrInvalidAddr;
    return {};
  }
  if (!ValidDomain(Domain)) return ErrInvalidAddr;
  return {};
}

AddrType Addr::Type() const noexcept {
  if (!IP.IsValid()) return AddrDomain;
  // PutAddr picks its layout by this answer, so a mapped address goes out in the four-byte form.
  if (IP.Is4() || IP.Is4In6()) return AddrIPv4;
  return AddrIPv6;
}

std::string Addr::String() const {
  if (!IP.IsValid()) return fmt::format("{}:{}", Domain, Port);
  wire::IP ip = IP.Unmap();
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), Port);
  return fmt::format("[{}]:{}", ip.String(), Port);
}

Result<void> RawAddr::Validate() const {
  if (Port == 0) return ErrInvalidAddr;
  switch (Type) {
    case AddrIPv4:
    case AddrIPv6:
      if (!IP.IsValid()) return ErrInvalidAddr;
      return {};
    case AddrDomain:
      if (!ValidDomain(Domain)) return ErrInvalidAddr;
      return {};
  }
  // Reached by a Type outside the three enumerators.
  return ErrInvalidAddr;
}

wire::Addr RawAddr::Addr() const {
  if (Type == AddrDomain) return wire::Addr{{}, std::string(Domain), Port};
  return wire::Addr{IP, {}, Port};
}

namespace {

Result<Addr> validated(Addr a) {
  if (auto r = a.Validate(); !r) return r.error();
  return a;
}

}  // namespace

Result<Addr> IPAddr(const IP& ip, uint16_t port) { return validated(Addr{ip.Unmap(), {}, port}); }

Result<Addr> DomainAddr(std::string_view name, uint16_t port) {
  // Only one dot goes: "a.." becomes "a.", which ValidDomain then refuses.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return validated(Addr{{}, std::string(name), port});
}

Result<Addr> HostAddr(std::string_view host, uint16_t port) {
  if (auto ip = IP::Parse(host)) return IPAddr(*ip, port);
  if (!host.empty() && host.back() == '.') {
    // Without this step "1.2.3.4." would lose its dot in DomainAddr and end up as a domain.
    if (auto ip = IP::ParseIPv4(host.substr(0, host.size() - 1))) return IPAddr(*ip, port);
  }
  return DomainAddr(host, port);
}

size_t AddrLen(const Addr& a) noexcept {
  switch (a.Type()) {
    case AddrIPv4:
      return 7;
    case AddrIPv6:
      return 19;
    default:
      // Type byte, length byte, name and two port bytes: "ab" takes 6.
      return a.Domain.size() + 4;
  }
}

// Writes exactly AddrLen(a) bytes with no bounds check, so the caller must provide that room. The
// name's length fits its single byte because Validate caps names at 253.
uint8_t* PutAddr(uint8_t* p, const Addr& a) noexcept {
  AddrType t = a.Type();
  *p++ = t;
  if (t == AddrIPv4) {
    auto b = a.IP.As4();
    std::memcpy(p, b.data(), 4);
    p += 4;
  } else if (t == AddrIPv6) {
    auto b = a.IP.As16();
    std::memcpy(p, b.data(), 16);
    p += 16;
  } else {
    *p++ = static_cast<uint8_t>(a.Domain.size());
    std::memcpy(p, a.Domain.data(), a.Domain.size());
    p += a.Domain.size();
  }
  *p++ = static_cast<uint8_t>(a.Port >> 8);
  *p++ = static_cast<uint8_t>(a.Port);
  return p;
}

Result<void> AppendAddr(Buf& b, const Addr& a) {
  if (auto r = a.Validate(); !r) return r;
  PutAddr(b.Grow(AddrLen(a)), a);
  return {};
}

Result<Decoded<RawAddr>> ReadAddr(std::span<const uint8_t> b) {
  if (b.empty()) return ErrTruncated;
  // Reads two bytes unchecked, so the cases below test the size first. 0x01, 0xBB gives 443.
  auto port = [&](size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); };
  RawAddr a;
  switch (b[0]) {
    case AddrIPv4:
      if (b.size() < 7) return ErrTruncated;
      a.Type = AddrIPv4;
      a.IP = IP::V4({b[1], b[2], b[3], b[4]});
      a.Port = port(5);
      return Decoded<RawAddr>{std::move(a), 7};
    case AddrIPv6: {
      if (b.size() < 19) return ErrTruncated;
      std::array<uint8_t, 16> v6;
      std::memcpy(v6.data(), b.data() + 1, 16);
      a.IP = IP::V6(v6).Unmap();
      a.Type = a.IP.Is4() ? AddrIPv4 : AddrIPv6;
      a.Port = port(17);
      // The length stays 19 even if the address was unmapped to IPv4, because it counts the bytes
      // consumed, not those a new encoding would take.
      return Decoded<RawAddr>{std::move(a), 19};
    }
    case AddrDomain: {
      if (b.size() < 2) return ErrTruncated;
      size_t n = b[1];
      // Covers the two bytes before the name and the port after it; n is at most 255, so the sum
      // cannot overflow.
      if (b.size() < n + 4) return ErrTruncated;
      a.Type = AddrDomain;
      // Points into b, which must outlive the RawAddr; RawAddr::Addr makes an owning copy.
      a.Domain = std::string_view(reinterpret_cast<const char*>(b.data()) + 2, n);
      a.Port = port(2 + n);
      return Decoded<RawAddr>{std::move(a), n + 4};
    }
    default:
      return ErrAddrType;
  }
}

}  // namespace vrx::wire
