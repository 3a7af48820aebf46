// What the engine pushes into a node connection from outside: carrier
// settings (tunables) and the operating system's network events, recorded
// between two rounds of the connection's loop.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::client {

using namespace std::chrono_literals;

inline const Error ErrUnavailable = errs::New("client: no session to the node");
inline const Error ErrRevoked = errs::Errorf("%w: this device was revoked by the node", ErrUnavailable);
inline const Error ErrStopped = errs::New("client: the node connection is stopped");

inline constexpr int defaultCarriers = 3;
inline constexpr rt::Duration defaultMaxAge = 15min;

// Carrier settings; applied at the start of the connection's next round.
struct Tunables {
  int Carriers = 0;     // stream carriers wanted; 3 when not positive
  int UDPCarriers = 0;  // UDP carriers wanted; 3 when not positive
  // "tcp", "udp"; anything else means automatic.
  std::string Mode;
  rt::Duration MaxAge{0};  // a carrier is replaced after it; 15 min when not positive
  uint64_t ByteBudget = 0;  // a carrier is replaced after carrying it; 0: never
  bool operator==(const Tunables&) const = default;
};

// The values that take effect: the defaults where a count or age is not
// positive.
Tunables effective(Tunables t);

// Whether a carriers mode text means automatic selection.
bool autoMode(std::string_view mode);

inline constexpr size_t removedKept = 16;

// Network events recorded between two rounds.
struct osEvents {
  std::array<boost::asio::ip::address, removedKept> removed{};
  size_t nremoved = 0;
  // Removed addresses that did not fit in the list, each report counted.
  int unlisted = 0;
  bool doomed = false;  // a live carrier was marked killed
  bool route = false;
  bool resume = false;

  // Records a removed address (already unmapped and without zone); false
  // when it was listed before.
  bool addRemoved(const boost::asio::ip::address& a);
};

// An address as the events compare it: IPv4-mapped IPv6 made IPv4, without
// an IPv6 zone.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& a);

}  // namespace vrx::client
