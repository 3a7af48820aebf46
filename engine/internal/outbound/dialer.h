// The direct TCP dialer: connections to the physical network, each socket
// bound to the interface the route view picks for its destination before it
// connects, so that none loops back into the capture. Also the classes of
// dial failures that the proxy and the node probe report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::netconn {
class StreamConn;
}

namespace vrx::outbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr rt::Duration keepAlive = 15s;
inline constexpr rt::Duration minDialSlice = 2s;

enum class Cause : uint8_t {
  Failed = 0,
  Refused = 1,
  HostUnreachable = 2,
  NetUnreachable = 3,
  TimedOut = 4,
};

// "failed", "refused", "host unreachable", "network unreachable", "timed
// out"; any other value "failed".
const char* String(Cause c);

// The class of a dial failure; wrapped errors count.
Cause Classify(const Error& err);

// Refuses a destination with an error, or allows it (an empty error).
using CheckFunc = std::function<Error(const asio::ip::tcp::endpoint&)>;
// Resolves a host for network "ip", "ip4" or "ip6".
using LookupFunc =
    std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(Context, std::string, std::string)>;

class Dialer {
 public:
  // A copy with lookup as its resolver.
  Dialer WithLookup(LookupFunc lookup) const;
  // A copy on clock: the clock of its callers' deadlines, which it shares
  // out among the addresses, and of the connections it makes.
  Dialer WithClock(rt::Clock& clock) const;

  // Connects to address ("host:port", IPv6 in brackets) over network
  // ("tcp", "tcp4", "tcp6") from the caller's loop. Host names resolve
  // through the dialer's lookup, or through LookupNetIP while the network
  // DNS switch is on, else through the system; addresses are tried one at
  // a time, each with its share of the time left.
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) const;

 private:
  friend Dialer New();
  friend Dialer Checked(CheckFunc check);
  asio::awaitable<Result<netconn::ConnPtr>> dialOne(Context ctx, std::string network,
                                                    asio::ip::tcp::endpoint ep) const;

  rt::Duration keepAlive_ = keepAlive;
  CheckFunc check_;
  LookupFunc lookup_;
  rt::Clock* clock_ = &rt::RealClock();
};

// A dialer with 15 s keep-alive, no check and no resolver of its own.
Dialer New();
// The same with a check that every destination passes before any packet is
// sent to it.
Dialer Checked(CheckFunc check);

// The time one of left addresses may take: the caller's deadline for the
// last, else an even share of the rest, but at least 2 s (or all that
// remains when less).
std::optional<rt::TimePoint> partialDeadline(std::optional<rt::TimePoint> deadline, rt::TimePoint now, size_t left);

namespace detail {
// Connects a TCP socket to ep from the caller's loop, running control on
// its descriptor first; the connection's deadlines run on clock. Ends with
// the context's error when ctx ends first.
asio::awaitable<Result<std::shared_ptr<netconn::StreamConn>>> connectTCP(Context ctx, asio::ip::tcp::endpoint ep,
                                                                         std::function<Result<void>(int)> control,
                                                                         rt::Duration keepAlive, rt::Clock& clock);
// Splits "host:port" as Go's net.SplitHostPort does.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);
std::string joinHostPort(const asio::ip::address& a, uint16_t port);
inline std::string endpointText(const asio::ip::udp::endpoint& ep) { return joinHostPort(ep.address(), ep.port()); }
}  // namespace detail

}  // namespace vrx::outbound
