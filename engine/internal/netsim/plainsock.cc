/*
 * Binds a loopback UDP socket at construction and keeps the address the system gave it, then sends
 * with sendto and receives by polling before one recvfrom. The descriptor doubles as the open
 * flag: -1 means closed.
 */
#include "engine/internal/netsim/plainsock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vrx::netsim {

namespace ip = boost::asio::ip;

PlainSocket::PlainSocket(bool v6) {
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
  ip::udp::endpoint ep(v6 ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v4::loopback()), 0);
  // The whole capacity is offered because getsockname writes the address there; the resize below
  // then sets the length it reported.
  socklen_t len = static_cast<socklen_t>(addr_.capacity());
  if (::bind(fd_, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::getsockname(fd_, addr_.data(), &len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::system_category(), "bind");
  }
  addr_.resize(len);
}

PlainSocket::~PlainSocket() { Close(); }

void PlainSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, such as the destructor's after an early Close.
  fd_ = -1;
}

bool PlainSocket::SendTo(const ip::udp::endpoint& to, std::span<const uint8_t> data) {
  return ::sendto(fd_, data.data(), data.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
         static_cast<ssize_t>(data.size());
}

bool PlainSocket::SendTo(const ip::udp::endpoint& to, size_t n, uint8_t tag) {
  std::vector<uint8_t> b(n, 0);
  // With n of 0 an empty datagram goes out and tag is dropped.
  if (n > 0) b[0] = tag;
  return SendTo(to, b);
}

std::optional<PlainSocket::Datagram> PlainSocket::Receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // poll ignores a negative descriptor and would sit out the whole wait, so a closed socket
  // returns first.
  if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  Datagram d;
  // Larger than any ordinary UDP payload, so recvfrom does not cut one short.
  d.Data.resize(65536);
  socklen_t len = static_cast<socklen_t>(d.From.capacity());
  ssize_t n = ::recvfrom(fd_, d.Data.data(), d.Data.size(), 0, d.From.data(), &len);
  if (n < 0) return std::nullopt;
  d.From.resize(len);
  // An empty datagram still comes back as a value, with empty Data.
  d.Data.resize(static_cast<size_t>(n));
  return d;
}

}  // namespace vrx::netsim
