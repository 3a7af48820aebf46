// DNS over the network's own servers. While the capture is up the system's
// resolver asks the engine itself, so whatever the engine resolves outside
// the tunnel goes straight to the physical network's DNS servers, over
// sockets bound to the physical interface: up to three servers started one
// after the other, UDP with resends, TCP after a truncated answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::outbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr uint16_t dnsPort = 53;
inline constexpr size_t dnsServersMax = 3;
inline constexpr rt::Duration dnsDefault = 5s;
inline constexpr rt::Duration dnsAttempt = 2s;
inline constexpr rt::Duration dnsResend = 1s;
inline constexpr rt::Duration dnsNextServer = 500ms;
inline constexpr size_t dnsUDPBuffer = 16384;

inline const Error ErrNoDNSServer = errs::New("outbound: no DNS server on any interface");
inline const Error errNoAnswer = errs::New("outbound: no DNS server answered");

// A failed name lookup, as the system resolver reports one: "lookup
// <name>: <text>".
struct DNSError {
  std::string Err;
  std::string Name;
  bool IsTimeout = false;
  bool IsTemporary = false;
  bool IsNotFound = false;
  Error Wrapped;

  std::string Message() const { return "lookup " + Name + ": " + Err; }
  Error Unwrap() const { return Wrapped; }
};

// Routes LookupNetIP through the network's own servers (on) or the system's
// resolver (off, the start). The engine turns it on while it captures.
void SetNetworkDNS(bool on);
bool networkDNSOn();

using Bytes = std::vector<uint8_t>;

// Asks the network's own servers (the route view's, at most 3, port 53);
// ErrNoDNSServer when there are none. The answer carries the query's ID.
asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes query);

// Asks the given servers; over TCP only when tcpOnly. Timers run on clock.
asio::awaitable<Result<Bytes>> ExchangeServers(Context ctx, Bytes query, std::vector<asio::ip::udp::endpoint> servers,
                                               bool tcpOnly, rt::Clock& clock = rt::RealClock());

// The DNS resolver's upstream that asks the network's own servers.
struct NetworkUpstream {
  asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes query) const {
    return outbound::Exchange(std::move(ctx), std::move(query));
  }
};

// The addresses of host for network "ip", "ip4" or "ip6", unmapped; an IP
// literal is returned alone. Failures are DNSError values.
asio::awaitable<Result<std::vector<asio::ip::address>>> LookupNetIP(Context ctx, std::string network,
                                                                    std::string host);

class DatagramConn;

namespace detail {
// DialUDP for one exchange: the same socket without coalesced reads. A
// socket that turns them on makes the system patch its receive path when it
// is the first such socket, and again when it closes as the last, about 2 ms
// each: a socket per query paid both on every answer.
Result<std::shared_ptr<DatagramConn>> dialExchange(asio::any_io_executor ex, const asio::ip::udp::endpoint& addr,
                                                   rt::Clock& clock);

struct exchangeOptions {
  bool tcpOnly = false;
  rt::Duration attemptLimit{0};  // 0: none
  rt::Clock* clock = nullptr;
};
asio::awaitable<Result<Bytes>> exchangeWith(Context ctx, Bytes query, std::vector<asio::ip::udp::endpoint> servers,
                                            exchangeOptions opts);
}  // namespace detail

}  // namespace vrx::outbound
