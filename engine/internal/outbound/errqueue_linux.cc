/*
 * Switches on a Linux socket's error queue and takes reports off it one at a time. A read makes a
 * non-blocking recvmsg on the error queue, lets the kept datagram bytes land in the caller's span,
 * and unpacks the control message into a queuedError. The two functions share only the descriptor,
 * so the queue must be enabled on it before there is anything to read.
 */
#include <time.h>  // linux/errqueue.h uses struct timespec without including it
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/errqueue.h"
#include "engine/internal/routes/routes.h"

namespace vrx::outbound {

namespace ip = boost::asio::ip;

Result<void> enableErrQueue(int fd, bool v6) {
  int on = 1;
  int rc = v6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on)
              : ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  if (rc != 0) {
    auto ec = std::error_code(errno, std::system_category());
    return errs::FromCode(ec, "setsockopt: " + ec.message());
  }
  // A dual socket also hears about its IPv4 datagrams; an IPv6-only one
  // refuses the option, which is fine.
  if (v6) (void)::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return {};
}

// Any failure but an interruption ends in nothing, not only an empty queue, so a caller can loop
// until nothing comes back.
std::optional<queuedError> readErrQueue(int fd, std::span<uint8_t> payload) {
  alignas(cmsghdr) char control[512];
  sockaddr_storage from{};
  iovec iov{payload.data(), payload.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  queuedError out;
  out.payload = static_cast<size_t>(n) > payload.size() ? payload.size() : static_cast<size_t>(n);
  for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
    const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err ee;
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    out.errnum = static_cast<int>(ee.ee_errno);
    out.origin = ee.ee_origin;
    out.icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6;
    out.local = ee.ee_origin == SO_EE_ORIGIN_LOCAL;
    out.type = ee.ee_type;
    out.code = ee.ee_code;
    out.info = ee.ee_info;
    // The router's address follows the record.
    size_t room = c->cmsg_len - CMSG_LEN(sizeof ee);
    // The room left tells whether an address is there: on a 64-bit system a 48-byte message less
    // the 32 of header and record leaves 16, just enough for a sockaddr_in. Copying it out avoids
    // relying on its alignment.
    const auto* off = reinterpret_cast<const unsigned char*>(CMSG_DATA(c)) + sizeof ee;
    sa_family_t fam = AF_UNSPEC;
    if (room >= sizeof(sa_family_t)) std::memcpy(&fam, off, sizeof fam);
    if (fam == AF_INET && room >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, off, sizeof sa);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa.sin_addr, 4);
      out.offender = ip::address_v4(b);
    } else if (fam == AF_INET6 && room >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa;
      std::memcpy(&sa, off, sizeof sa);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa.sin6_addr, 16);
      // The scope stays with the address, since a link-local router is only meaningful together
      // with its interface.
      ip::address_v6 a(b, sa.sin6_scope_id);
      out.offender = routes::Unmap(a);
    }
    if (out.offender && out.offender->is_unspecified()) out.offender.reset();
    return out;
  }
  // A report without a usable record still counts as one: errnum stays 0 and only payload is
  // filled in.
  return out;
}

}  // namespace vrx::outbound
