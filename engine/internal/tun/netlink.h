// The few netlink answers the adapter and the leak filters read: the kernel's
// acknowledgements and errors of requests sent with NLM_F_ACK. Requests are
// built with libmnl (and libnftnl); only this small decoder reads what comes
// back, so it must hold against any bytes.
#pragma once

#include <cstdint>
#include <span>

#include "engine/internal/errs/errs.h"

namespace vrx::tun {

inline const Error ErrMalformedReply = errs::New("tun: malformed netlink answer");

// One message of a netlink answer.
struct NetlinkMessage {
  uint16_t Type = 0;
  uint16_t Flags = 0;
  uint32_t Seq = 0;
  // For an error message (NLMSG_ERROR): 0 for an acknowledgement, else the
  // positive errno; the sequence number is then that of the request it
  // answers.
  int Errno = 0;
  std::span<const uint8_t> Payload;
};

// Reads one datagram of a netlink answer, calling each for every message in
// order; each gives false to stop early. A message whose header lies about
// its length, or an error message too short for its code, gives
// ErrMalformedReply and ends the walk.
template <class Each>
Result<void> ParseNetlink(std::span<const uint8_t> data, Each&& each);

namespace detail {
// Reads the message at data's start; its aligned length, or 0 when data is
// malformed.
size_t readNetlinkMessage(std::span<const uint8_t> data, NetlinkMessage& out);
}  // namespace detail

template <class Each>
Result<void> ParseNetlink(std::span<const uint8_t> data, Each&& each) {
  while (!data.empty()) {
    NetlinkMessage m;
    size_t n = detail::readNetlinkMessage(data, m);
    if (n == 0) return ErrMalformedReply;
    if (!each(m)) return {};
    data = data.subspan(n);
  }
  return {};
}

}  // namespace vrx::tun
