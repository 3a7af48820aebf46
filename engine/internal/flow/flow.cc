/*
 * Normalises the ends of a flow and its destination name while building a Meta, and gives the
 * printable names of the two enums.
 */
#include "engine/internal/flow/flow.h"

namespace vrx::flow {

namespace {

// Endpoints arrive from dual-stack sockets as IPv4-mapped addresses and from
// link-local sockets with zones; rules and statistics compare plain forms.
AddrPort unmapped(const AddrPort& ap) {
  if (!ap.IP.IsValid()) return ap;
  wire::IP ip = ap.IP.Unmap();
  // Rebuilding the address from its sixteen bytes leaves the zone behind: fe80::1%eth0 becomes
  // fe80::1.
  if (!ip.Zone().empty()) ip = wire::IP::V6(ip.As16());
  return AddrPort{std::move(ip), ap.Port};
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view String(Network n) noexcept {
  switch (n) {
    case TCP:
      return "tcp";
    case UDP:
      return "udp";
  }
  // Reached for values outside the enum, such as Network(3), which a cast can produce.
  return "unknown";
}

std::string_view String(Inbound in) noexcept {
  switch (in) {
    case SOCKS:
      return "socks";
    case HTTP:
      return "http";
    case TUN:
      return "tun";
    case DNS:
      return "dns";
    case Geo:
      return "geo";
  }
  return "unknown";
}

Meta New(Network network, Inbound inbound, const AddrPort& source, const AddrPort& listener, const wire::Addr& dest) {
  Meta m;
  m.Network = network;
  m.Inbound = inbound;
  m.Source = unmapped(source);
  m.Listener = unmapped(listener);
  m.Dest = dest;
  // An IP destination leaves Domain empty here, while Abc.DEF gives abc.def and Dest keeps its
  // capitals.
  if (!dest.IP.IsValid()) m.Domain = lowerASCII(dest.Domain);
  return m;
}

}  // namespace vrx::flow
