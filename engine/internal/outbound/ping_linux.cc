/*
 * Sends one ICMP echo from a socket of its own and waits for the outcome. The socket is tied to
 * the interface and source the routing view picks before anything is sent. One coroutine then
 * alternates between the error queue, where routers' reports arrive, and the receive queue, where
 * replies do, and sleeps once both are drained. The first report or reply accepted as this echo's,
 * or the deadline, ends it.
 */
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/errqueue.h"
#include "engine/internal/outbound/ping.h"

namespace vrx::outbound {

namespace ip = asio::ip;
using boost::system::error_code;

namespace {

constexpr uint8_t echoRequest4 = 8, echoReply4 = 0, echoRequest6 = 128, echoReply6 = 129;

// The Internet checksum: big-endian 16-bit words summed, carries folded back in, the result
// inverted. The bytes 08 00 00 00 12 34 00 01 sum to 0x1a35 and give 0xe5ca. An odd last byte
// counts as the high half of a word.
uint16_t checksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Closes the socket on the early returns of icmpEcho; fd becomes -1 once the stream descriptor has
// taken it over.
struct echoSocket {
  int fd = -1;
  bool raw = false;
  ~echoSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// An unprivileged ICMP socket where net.ipv4.ping_group_range lets this
// process have one, else a raw socket when it may open those.
echoSocket openEcho(bool v6) {
  echoSocket s;
  const int family = v6 ? AF_INET6 : AF_INET;
  const int proto = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  s.fd = engineSocket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (s.fd < 0) {
    s.fd = engineSocket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    // raw decides later how strictly arriving packets are matched, and whether an IPv4 header
    // precedes them.
    s.raw = s.fd >= 0;
  }
  return s;
}

bool bindSourceAddr(int fd, const ip::address& src) {
  ip::udp::endpoint ep(src, 0);
  return ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
}

}  // namespace

asio::awaitable<EchoReply> icmpEcho(const routes::View& view, EchoRequest req) {
  using namespace asio::experimental::awaitable_operators;
  const auto dst = routes::Unmap(req.Dst);
  const bool v6 = dst.is_v6();
  EchoReply timeout;

  binding where;
  // Loopback and scoped IPv6 destinations keep an empty binding: the address itself settles where
  // they go.
  if (!dst.is_loopback() && !(v6 && dst.to_v6().scope_id() != 0)) {
    auto b = bindingIn(view, dst);
    if (!b) {
      // No way to the destination: unreachable at once, with no router in From and no packet sent.
      EchoReply r;
      r.Kind = EchoUnreachable;
      co_return r;
    }
    where = *b;
  }

  echoSocket s = openEcho(v6);
  if (s.fd < 0) co_return timeout;
  // A failed bind ends the echo instead of letting it leave by another interface.
  if (where.index != 0 && !bindToInterface(s.fd, v6, where.index)) co_return timeout;
  if (where.source && !bindSourceAddr(s.fd, *where.source)) co_return timeout;
  int ttl = req.TTL == 0 ? defaultTTL : req.TTL;
  if (v6) {
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
  } else {
    ::setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  }
  // Must be on before the send, or a report that comes back quickly would not be queued.
  if (!enableErrQueue(s.fd, v6)) co_return timeout;

  thread_local std::mt19937 gen{std::random_device{}()};
  // The kernel replaces the id on an unprivileged socket, so there only seq is compared.
  const uint16_t id = static_cast<uint16_t>(gen()), seq = static_cast<uint16_t>(gen());
  std::vector<uint8_t> pkt(8 + req.Payload.size());
  pkt[0] = v6 ? echoRequest6 : echoRequest4;
  pkt[4] = static_cast<uint8_t>(id >> 8), pkt[5] = static_cast<uint8_t>(id);
  pkt[6] = static_cast<uint8_t>(seq >> 8), pkt[7] = static_cast<uint8_t>(seq);
  std::copy(req.Payload.begin(), req.Payload.end(), pkt.begin() + 8);
  // ICMPv6 sums are the kernel's; for ICMP it fills them in only on
  // unprivileged sockets.
  if (!v6) {
    // Bytes 2 and 3 are still zero here, as the sum requires.
    uint16_t sum = checksum(pkt);
    pkt[2] = static_cast<uint8_t>(sum >> 8), pkt[3] = static_cast<uint8_t>(sum);
  }
  ip::udp::endpoint to(dst, 0);
  auto start = std::chrono::steady_clock::now();
  if (::sendto(s.fd, pkt.data(), pkt.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size())) < 0) {
    co_return timeout;
  }

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor desc(ex);
  error_code ec;
  desc.assign(s.fd, ec);
  if (ec) co_return timeout;
  const int fd = s.fd;
  s.fd = -1;  // the descriptor owns it now
  // Counted from just before the send, as RTT is. Timeout is used as it comes: zero would already
  // have expired at the first wait, so its bounds must be applied earlier.
  asio::steady_timer timer(ex, start + req.Timeout);

  // On a raw socket every echo of the machine passes by: only ours count.
  auto ours = [&](std::span<const uint8_t> icmp, uint8_t type) {
    // The length check also makes it valid to skip the 8 header bytes when the reply's payload is
    // copied.
    if (icmp.size() < 8 || icmp[0] != type) return false;
    uint16_t gotSeq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    uint16_t gotID = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    return gotSeq == seq && (!s.raw || gotID == id);
  };
  // Room for the 8-byte ICMP header and the longest IPv4 header, 60 bytes; a 56-byte payload gives
  // 636 in all.
  std::vector<uint8_t> buf(req.Payload.size() + 8 + 60 + 512);
  for (;;) {
    std::vector<uint8_t> original(64);
    while (auto e = readErrQueue(fd, original)) {
      if (!e->icmp) continue;
      // The report quotes the start of our echo.
      std::span<const uint8_t> quoted(original.data(), e->payload);
      if (s.raw && !ours(quoted, v6 ? echoRequest6 : echoRequest4)) continue;
      EchoReply r = echoOutcome(v6, e->type, e->code, e->offender);
      r.RTT = std::chrono::steady_clock::now() - start;
      // A report that settles nothing still ends the echo, as a timeout without a round-trip time.
      if (r.Kind == EchoTimeout) r.RTT = {};
      co_return r;
    }
    ip::udp::endpoint from;
    socklen_t fromLen = static_cast<socklen_t>(from.capacity());
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, from.data(), &fromLen);
    if (n >= 0) {
      from.resize(fromLen);
      std::span<const uint8_t> icmp(buf.data(), static_cast<size_t>(n));
      // A raw IPv4 socket hands over the IP header too.
      if (s.raw && !v6 && !icmp.empty()) {
        // The low four bits count 4-byte words: 0x45 gives 5, a 20-byte header. A length beyond
        // the packet leaves an empty span, which ours rejects.
        size_t ihl = size_t{icmp[0] & 0x0fu} * 4;
        icmp = ihl <= icmp.size() ? icmp.subspan(ihl) : std::span<const uint8_t>();
      }
      if (ours(icmp, v6 ? echoReply6 : echoReply4)) {
        EchoReply r;
        r.Kind = EchoReplied;
        r.From = routes::Unmap(from.address());
        r.RTT = std::chrono::steady_clock::now() - start;
        r.Payload.assign(icmp.begin() + 8, icmp.end());
        co_return r;
      }
      // Not this echo's reply: read on without waiting, since more may be queued.
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // A report also fails the next read once; the queue above has it.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH || errno == EPROTO ||
          errno == EACCES || errno == EMSGSIZE) {
        continue;
      }
      co_return timeout;
    }
    auto woke = co_await (desc.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::redirect_error(asio::use_awaitable, ec)) ||
                          timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    // Index 1 is the timer; a ready socket only sends the loop back to both queues.
    if (woke.index() == 1) co_return timeout;
  }
}

std::unique_ptr<Pinger> NewPinger(asio::any_io_executor ex) {
  return std::make_unique<Pinger>(std::move(ex), [](EchoRequest req) -> asio::awaitable<EchoReply> {
    return icmpEcho(routes::DefaultView(), std::move(req));
  });
}

}  // namespace vrx::outbound
