// One read of a datagram socket without waiting: the step every reader of
// the package repeats between its waits for readiness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace vrx::outbound {

// What one read found.
struct received {
  int err = 0;    // 0: a datagram; EAGAIN: none queued; else the failure
  size_t n = 0;   // the datagram's full length: above the buffer's when cut
  int flags = 0;  // the message flags (MSG_TRUNC, MSG_CTRUNC)
  boost::asio::ip::udp::endpoint from;
  // The control messages read, within the buffer given; empty without one.
  std::span<const uint8_t> control;
};

// Reads one datagram from fd into buf and, when control is not empty, its
// control messages into control. An interrupted read, and an error for
// which skip holds (errors the kernel reports for earlier datagrams), are
// read past.
received recvOnce(int fd, std::span<uint8_t> buf, std::span<uint8_t> control = {}, bool (*skip)(int) = nullptr);

}  // namespace vrx::outbound
