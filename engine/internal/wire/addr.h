// Destinations of streams and datagrams: an IP address or a domain name, with
// a port, in memory, on the wire and as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/internal/errs/errs.h"
#include "engine/internal/wire/buf.h"
#include "engine/internal/wire/ip.h"
#include "engine/internal/wire/varint.h"

namespace vrx::wire {

enum AddrType : uint8_t {
  AddrIPv4 = 1,
  AddrIPv6 = 2,
  AddrDomain = 3,
};

inline constexpr size_t MaxDomainLen = 253;
inline constexpr size_t maxLabelLen = 63;

// A destination. With an IP it is an IP destination and Domain is empty;
// without one it is a domain destination. The constructors below unmap
// IPv4-mapped IPv6 addresses.
struct Addr {
  wire::IP IP;
  std::string Domain;
  uint16_t Port = 0;

  // ErrInvalidAddr unless Port is set and either there is an IP without a
  // zone and no Domain, or no IP and a Domain that ValidDomain accepts.
  Result<void> Validate() const;
  // AddrIPv4 also for an IPv4-mapped address.
  AddrType Type() const noexcept;
  // 1.2.3.4:443, [2001:db8::1]:443 (mapped addresses print as IPv4), or
  // name:443 exactly as the name stands.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
};

// An address as read out of a frame: nothing validated yet, and Domain is a
// view into the record it came from.
struct RawAddr {
  AddrType Type{};
  wire::IP IP;
  std::string_view Domain;
  uint16_t Port = 0;

  // ErrInvalidAddr for port 0, a type 3 whose name breaks the domain rule,
  // or a value no reader produces (an unknown type, types 1 and 2 without
  // an IP).
  Result<void> Validate() const;
  // An independent copy; the name is copied out of the record.
  wire::Addr Addr() const;
};

// The name rule: 1 to 253 bytes of ASCII letters, digits, '-', '_' and '.',
// where dots separate labels of 1 to 63 bytes. Case is neither changed nor
// judged.
bool ValidDomain(std::string_view name) noexcept;
bool ValidDomain(std::span<const uint8_t> name) noexcept;

// An IP destination; an IPv4-mapped ip becomes IPv4.
Result<Addr> IPAddr(const IP& ip, uint16_t port);
// A domain destination; one trailing dot is dropped, the case is kept.
Result<Addr> DomainAddr(std::string_view name, uint16_t port);
// Host text as users and protocols give it: an IP literal (IPv6 without
// brackets), an IPv4 literal with one trailing dot, or else a domain name.
Result<Addr> HostAddr(std::string_view host, uint16_t port);

// The wire length: 7, 19, or the name's length + 4.
size_t AddrLen(const Addr& a) noexcept;
// Validates a, then appends its wire form; b unchanged on error.
Result<void> AppendAddr(Buf& b, const Addr& a);
// Writes the wire form of an address that passed Validate at p.
uint8_t* PutAddr(uint8_t* p, const Addr& a) noexcept;
// Reads the wire form at the start of b without validating it; an
// IPv4-mapped IPv6 address comes back as type 1. ErrTruncated or ErrAddrType.
Result<Decoded<RawAddr>> ReadAddr(std::span<const uint8_t> b);

}  // namespace vrx::wire
