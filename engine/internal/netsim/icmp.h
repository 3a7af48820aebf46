// ICMP errors as a router or a host on the way would send them about a UDP
// datagram, sent from a raw socket on loopback, for tests of what sockets do
// with them. The raw socket needs CAP_NET_RAW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace vrx::netsim {

class ICMPInjector {
 public:
  explicit ICMPInjector(bool v6);
  ~ICMPInjector();
  ICMPInjector(const ICMPInjector&) = delete;
  ICMPInjector& operator=(const ICMPInjector&) = delete;

  // Whether the raw socket opened; Why tells what stopped it.
  bool Ok() const { return fd_ >= 0; }
  const std::string& Why() const { return why_; }

  // An ICMP (or ICMPv6) message of type and code about the datagram from
  // from to dst that carried payload, quoting its first quote bytes. info
  // fills the word after the checksum: the MTU of a too-big report, the
  // pointer of a parameter problem. False when the send failed.
  bool Send(uint8_t type, uint8_t code, uint32_t info, const boost::asio::ip::udp::endpoint& from,
            const boost::asio::ip::udp::endpoint& dst, std::span<const uint8_t> payload, size_t quote);

 private:
  bool v6_;
  int fd_ = -1;
  std::string why_;
};

}  // namespace vrx::netsim
