#include "engine/internal/netsim/icmp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace vrx::netsim {

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}

uint16_t checksum(const Bytes& b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += (uint32_t{b[i]} << 8) | b[i + 1];
  if (b.size() % 2 != 0) sum += uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

ICMPInjector::ICMPInjector(bool v6) : v6_(v6) {
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd_ < 0) why_ = std::string("injecting ICMP needs CAP_NET_RAW (a raw socket): ") + std::strerror(errno);
}

ICMPInjector::~ICMPInjector() {
  if (fd_ < 0) return;
  ::close(fd_);
  // A too-big report about a loopback address leaves the kernel a path-size
  // exception for it that lasts ten minutes: reports under 552 bytes lock
  // 127.0.0.1 at 552, and every later loopback TCP connection on the machine,
  // other tests' and benchmarks' alike, would then run with segments of 500
  // bytes. Flushing the IPv4 route cache drops the exceptions. (IPv6 keeps
  // its own until they expire; nothing measures over ::1.)
  if (!v6_) std::ofstream("/proc/sys/net/ipv4/route/flush") << "1\n";
}

bool ICMPInjector::Send(uint8_t type, uint8_t code, uint32_t info, const boost::asio::ip::udp::endpoint& from,
                        const boost::asio::ip::udp::endpoint& dst, std::span<const uint8_t> payload, size_t quote) {
  if (fd_ < 0) return false;
  Bytes m(8);
  m[0] = type;
  m[1] = code;
  put32(m, 4, info);
  const size_t l4 = 8 + payload.size();
  if (v6_) {
    Bytes ip(40);
    ip[0] = 0x60;
    put16(ip, 4, static_cast<uint16_t>(l4));
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    auto s = from.address().to_v6().to_bytes(), d = dst.address().to_v6().to_bytes();
    std::copy(s.begin(), s.end(), ip.begin() + 8);
    std::copy(d.begin(), d.end(), ip.begin() + 24);
    m.insert(m.end(), ip.begin(), ip.end());
  } else {
    Bytes ip(20);
    ip[0] = 0x45;
    put16(ip, 2, static_cast<uint16_t>(20 + l4));
    put16(ip, 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    auto s = from.address().to_v4().to_bytes(), d = dst.address().to_v4().to_bytes();
    std::copy(s.begin(), s.end(), ip.begin() + 12);
    std::copy(d.begin(), d.end(), ip.begin() + 16);
    put16(ip, 10, checksum(ip));
    m.insert(m.end(), ip.begin(), ip.end());
  }
  Bytes uh(8);
  put16(uh, 0, from.port());
  put16(uh, 2, dst.port());
  put16(uh, 4, static_cast<uint16_t>(l4));
  m.insert(m.end(), uh.begin(), uh.end());
  m.insert(m.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(std::min(quote, payload.size())));
  // The system fills in an ICMPv6 checksum itself.
  if (!v6_) put16(m, 2, checksum(m));
  // To the host the error is about, from wherever the system chooses.
  boost::asio::ip::udp::endpoint to(from.address(), 0);
  return ::sendto(fd_, m.data(), m.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
         static_cast<ssize_t>(m.size());
}

}  // namespace vrx::netsim
