#include "engine/internal/tun/netlink.h"

#include <linux/netlink.h>

#include <cstring>

namespace vrx::tun::detail {

size_t readNetlinkMessage(std::span<const uint8_t> data, NetlinkMessage& out) {
  if (data.size() < sizeof(nlmsghdr)) return 0;
  nlmsghdr h;
  std::memcpy(&h, data.data(), sizeof h);
  if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > data.size()) return 0;
  out.Type = h.nlmsg_type;
  out.Flags = h.nlmsg_flags;
  out.Seq = h.nlmsg_seq;
  out.Payload = data.subspan(sizeof(nlmsghdr), h.nlmsg_len - sizeof(nlmsghdr));
  if (h.nlmsg_type == NLMSG_ERROR) {
    // The code, then the header of the request it answers.
    if (out.Payload.size() < sizeof(int32_t) + sizeof(nlmsghdr)) return 0;
    int32_t code;
    std::memcpy(&code, out.Payload.data(), sizeof code);
    // Only 0 and negated errno values are meaningful; anything else is not
    // an answer the kernel gives.
    if (code > 0 || code < -4095) return 0;
    out.Errno = -code;
    nlmsghdr req;
    std::memcpy(&req, out.Payload.data() + sizeof code, sizeof req);
    out.Seq = req.nlmsg_seq;
  }
  // The last message of a datagram need not carry its padding.
  size_t aligned = NLMSG_ALIGN(h.nlmsg_len);
  return aligned <= data.size() ? aligned : data.size();
}

}  // namespace vrx::tun::detail
