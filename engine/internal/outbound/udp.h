// Unconnected UDP sockets on the physical network, through which direct
// datagram flows leave and their answers return. A send never waits: a full
// socket buffer drops the datagram with ErrWouldBlock. Unlike a
// DatagramConn, nothing is hidden: every error the system reports on a send
// or a read is returned, except an oversized datagram on a read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/outbound/datagram.h"

namespace vrx::outbound {

inline const Error ErrAddrInUse = errs::New("outbound: local address in use");

enum Family : uint8_t { family4 = 1, family6 = 2, familyDual = 3 };

class UDPConn : public std::enable_shared_from_this<UDPConn> {
 public:
  struct token;  // only ListenUDPOn builds one
  UDPConn(token, asio::any_io_executor ex, asio::ip::udp::socket sock, asio::ip::udp::endpoint local, Family fam);
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  using GetFunc = std::function<bufpool::Buffer()>;
  using PutFunc = std::function<void(bufpool::Buffer)>;
  struct Packet {
    bufpool::Buffer Buf;  // the caller's from now on
    // The datagram's full length: above the buffer's when it was cut.
    size_t N = 0;
    asio::ip::udp::endpoint From;  // unmapped, without scope
  };

  // Receives one datagram into a buffer from get; a buffer not handed back
  // in the result goes back through put. errNoBuffer for an empty buffer,
  // ErrClosed after Close. One reader at a time; awaitable from any loop.
  asio::awaitable<Result<Packet>> ReadPacket(GetFunc get, PutFunc put);
  // Sends one datagram to `to` without waiting: ErrFamily when the socket
  // cannot reach it, ErrWouldBlock when the socket buffer is full. Any
  // thread.
  Result<void> WritePacket(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& to);
  // Whether the socket's family can reach a.
  bool Accepts(const asio::ip::address& a) const;
  asio::ip::udp::endpoint LocalAddr() const { return local_; }
  Family family() const { return fam_; }
  // Ends a read in progress with ErrClosed. Any thread; idempotent.
  Result<void> Close();

 private:
  asio::awaitable<Result<Packet>> readHere(GetFunc get, PutFunc put);

  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::endpoint local_;
  Family fam_;
  std::atomic<bool> closed_{false};
  // Sends take it; Close takes it too, so no send runs on a descriptor
  // that the loop is about to close.
  std::mutex writeMu_;
  asio::cancellation_signal readCancel_;
  bool reading_ = false;
};

// A socket bound to bind (port 0: any port) and, unless index is 0, to that
// interface. "::" gives one socket for both families, any IPv4 address
// (0.0.0.0 included) an IPv4 socket, any other IPv6 address an IPv6 one. An
// address in use fails with ErrAddrInUse and the system's error.
Result<std::shared_ptr<UDPConn>> ListenUDPOn(asio::any_io_executor ex, const asio::ip::udp::endpoint& bind,
                                             uint32_t index);
Result<std::shared_ptr<UDPConn>> ListenUDP(asio::any_io_executor ex, const asio::ip::udp::endpoint& bind);

// The address unmapped and without an IPv6 scope.
asio::ip::udp::endpoint plainEndpoint(const asio::ip::udp::endpoint& ep);

// A bound, unconnected socket as ListenUDPOn makes it, before any options.
struct boundUDP {
  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint local;  // unmapped
  Family fam;
};
Result<boundUDP> bindUDPOn(asio::any_io_executor ex, const asio::ip::udp::endpoint& bind, uint32_t index);

}  // namespace vrx::outbound
