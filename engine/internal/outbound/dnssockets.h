// The connected sockets a loop keeps for the DNS client's exchanges over
// UDP. Each carries one query at a time: it goes back to the loop once its
// exchange took the answer it read (any other end closes it), and it is
// retired after exchangeSocketUses exchanges or exchangeSocketLife, so that
// a source port serves a few queries in a row instead of one, and a socket
// is not opened, registered and closed for every query. The system picks
// each new socket's port at random, and every query has an ID of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::outbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class DatagramConn;

namespace detail {

inline constexpr int exchangeSocketUses = 16;
inline constexpr rt::Duration exchangeSocketLife = 10s;
// Idle sockets a loop keeps at most, over all servers; the oldest go first.
inline constexpr size_t exchangeSocketsIdle = 8;

struct exchangeSocket {
  std::shared_ptr<DatagramConn> conn;
  rt::TimePoint opened;
  int uses = 0;
};
// An idle socket to addr that ex's loop kept, or a new one; counts the use.
Result<exchangeSocket> takeExchangeSocket(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& addr,
                                          rt::Clock& clock);
// Gives a socket whose exchange is over back to ex's loop, which keeps it
// while it may serve another; closes it otherwise.
void keepExchangeSocket(const asio::any_io_executor& ex, exchangeSocket s, rt::Clock& clock);

}  // namespace detail
}  // namespace vrx::outbound
