// A socket's extended error queue (IP_RECVERR, IPV6_RECVERR): with it on, an
// ICMP report about an earlier datagram is queued apart from the data instead
// of failing whichever call comes next, and says which router sent it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"

namespace vrx::outbound {

struct queuedError {
  int errnum = 0;
  uint8_t origin = 0;  // SO_EE_ORIGIN_*
  bool icmp = false;   // a report of an ICMP or ICMPv6 message
  bool local = false;  // the system's own refusal of a send
  uint8_t type = 0;    // ICMP type and code, for ICMP origins
  uint8_t code = 0;
  uint32_t info = 0;   // the path's MTU for a too-big report
  std::optional<boost::asio::ip::address> offender;
  // Bytes of the datagram the report is about, as far as they were kept.
  size_t payload = 0;
};

// Turns the extended error queue on (v6: the IPv6 one, and the IPv4 one for
// a dual socket).
Result<void> enableErrQueue(int fd, bool v6);

// Takes the oldest queued report, copying what it keeps of the datagram
// into payload; nothing when the queue is empty.
std::optional<queuedError> readErrQueue(int fd, std::span<uint8_t> payload);

}  // namespace vrx::outbound
