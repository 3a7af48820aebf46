// A plain blocking UDP socket on loopback, for the far ends of test paths:
// the node behind a relay, or a client that needs no event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace vrx::netsim {

using namespace std::chrono_literals;

class PlainSocket {
 public:
  struct Datagram {
    std::vector<uint8_t> Data;
    boost::asio::ip::udp::endpoint From;
  };

  // Bound to 127.0.0.1 or ::1 on a free port; throws when that fails.
  explicit PlainSocket(bool v6 = false);
  ~PlainSocket();
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  boost::asio::ip::udp::endpoint Addr() const { return addr_; }
  int Native() const { return fd_; }
  // False when the system did not take the whole datagram.
  bool SendTo(const boost::asio::ip::udp::endpoint& to, std::span<const uint8_t> data);
  // n bytes, the first of them tag.
  bool SendTo(const boost::asio::ip::udp::endpoint& to, size_t n, uint8_t tag);
  // The next datagram within wait, or nothing.
  std::optional<Datagram> Receive(std::chrono::milliseconds wait = 2000ms);
  // Closes early: the port then answers with ICMP port-unreachable.
  void Close();

 private:
  int fd_ = -1;
  boost::asio::ip::udp::endpoint addr_;
};

}  // namespace vrx::netsim
