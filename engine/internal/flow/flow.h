// The description of one TCP connection or UDP association that the engine
// handles, whichever way it came in. The capture and the proxy build it; the
// dispatcher, the rules, the statistics and the session read their copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/ip.h"

namespace vrx::flow {

enum Network : std::uint8_t {
  TCP = 1,
  UDP = 2,
};

// How the flow entered the engine.
enum Inbound : std::uint8_t {
  SOCKS = 1,  // the local proxy, as SOCKS5
  HTTP = 2,   // the local proxy, as HTTP
  TUN = 3,    // captured from the virtual adapter
  DNS = 4,    // the engine's own DNS query
  Geo = 5,    // the engine's own download of geo data
};

// "tcp", "udp"; "unknown" for any other value.
std::string_view String(Network n) noexcept;
// "socks", "http", "tun", "dns", "geo"; "unknown" for any other value.
std::string_view String(Inbound in) noexcept;

// An IP address and a port: one end of a flow.
struct AddrPort {
  wire::IP IP;
  std::uint16_t Port = 0;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// The program that owns the flow's local end.
struct Process {
  std::uint32_t PID = 0;
  std::string Path;  // full path of the executable
  std::string Name;  // the executable's name

  bool Known() const noexcept { return !Name.empty(); }

  friend bool operator==(const Process&, const Process&) = default;
};

// Copied by value; nothing in it refers back to whoever built it.
struct Meta {
  flow::Network Network{};
  flow::Inbound Inbound{};
  // The application's end of the flow.
  AddrPort Source;
  // Where the flow was taken in: the proxy's listening address, or the
  // address the application dialled for a captured flow.
  AddrPort Listener;
  wire::Addr Dest;
  // Dest's name in lower case for a domain destination; for an IP
  // destination, the name a DNS answer gave for it once the engine knows one.
  std::string Domain;
  // What Dest resolves to, once a later stage learns it.
  wire::IP Addr;
  // Empty until attribution finds the owner.
  flow::Process Process;

  friend bool operator==(const Meta&, const Meta&) = default;
};

// A Meta with the endpoints unmapped (IPv4-mapped IPv6 becomes IPv4, zones
// are dropped) and, for a domain destination, Domain set to the name in
// lower case. Dest is kept as given.
Meta New(Network network, Inbound inbound, const AddrPort& source, const AddrPort& listener, const wire::Addr& dest);

}  // namespace vrx::flow

template <>
struct fmt::formatter<vrx::flow::Network> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vrx::flow::Network n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vrx::flow::String(n), ctx);
  }
};

template <>
struct fmt::formatter<vrx::flow::Inbound> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vrx::flow::Inbound in, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vrx::flow::String(in), ctx);
  }
};
