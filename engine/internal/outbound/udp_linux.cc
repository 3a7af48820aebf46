/*
 * Opens non-blocking UDP sockets on Linux and serves them as UDPConn: reads are coroutines handed
 * to the connection's executor, while writes call sendto on the calling thread. Binding settles a
 * Family, which later decides which destinations a write accepts and whether an IPv4 one must be
 * mapped. Addresses are unmapped on the way in and out, so callers see plain IPv4. Reads, writes
 * and Close share closed_, which is set first; the socket itself is closed afterwards on the
 * executor.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/outbound/recv.h"
#include "engine/internal/outbound/udp.h"
#include "engine/internal/rt/onloop.h"

namespace vrx::outbound {

namespace ip = asio::ip;
using udp = ip::udp;
using boost::system::error_code;

// Complete only in this file, so code elsewhere cannot build one and has to go through
// ListenUDPOn, while std::make_shared can still reach the constructor.
struct UDPConn::token {};

namespace {

std::error_code sysCode(int e) { return std::error_code(e, std::system_category()); }

}  // namespace

udp::endpoint plainEndpoint(const udp::endpoint& ep) {
  auto a = routes::Unmap(ep.address());
  if (a.is_v6() && a.to_v6().scope_id() != 0) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    a = v6;
  }
  return udp::endpoint(a, ep.port());
}

Result<boundUDP> bindUDPOn(asio::any_io_executor ex, const udp::endpoint& bind0, uint32_t index) {
  auto bindAddr = routes::Unmap(bind0.address());
  const bool dual = bindAddr.is_v6() && bindAddr.to_v6().is_unspecified() && bindAddr.to_v6().scope_id() == 0;
  const bool v4 = bindAddr.is_v4();
  const char* network = dual ? "udp" : v4 ? "udp4" : "udp6";
  udp::endpoint bind(bindAddr, bind0.port());
  auto fail = [&](std::string_view op, int e) {
    auto code = sysCode(e);
    Error sys = errs::FromCode(code, gofmt::Sprintf("listen %s %s: %s: %s", network,
                                                    detail::joinHostPort(bindAddr, bind0.port()), op, code.message()));
    // Both errors are wrapped, so a caller can test for ErrAddrInUse or for the system code.
    if (e == EADDRINUSE || e == EACCES) return errs::Errorf("%w: %w", ErrAddrInUse, sys);
    return sys;
  };
  int fd = engineSocket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  udp::socket sock(ex);
  error_code ec;
  sock.assign(v4 ? udp::v4() : udp::v6(), fd, ec);
  // A failed assign leaves fd unowned, so it is closed by hand. After success sock owns it, and
  // the later error returns close it through sock's destructor.
  if (ec) {
    ::close(fd);
    return errs::FromCode(ec);
  }
  if (!v4) {
    // Has to be settled before bind, and is set both ways because the default is a system setting.
    int only = dual ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (auto r = bindToInterface(fd, !v4, index); !r) return r.error();
  if (::bind(fd, bind.data(), static_cast<socklen_t>(bind.size())) != 0) return fail("bind", errno);
  udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  // Asking for port 0 lets the kernel choose, so the real port is known only after bind.
  if (::getsockname(fd, local.data(), &len) != 0) return fail("getsockname", errno);
  local.resize(len);
  local = udp::endpoint(routes::Unmap(local.address()), local.port());
  Family fam = (v4 || local.address().is_v4()) ? family4 : dual ? familyDual : family6;
  return boundUDP{std::move(sock), local, fam};
}

Result<std::shared_ptr<UDPConn>> ListenUDPOn(asio::any_io_executor ex, const udp::endpoint& bind, uint32_t index) {
  auto b = bindUDPOn(ex, bind, index);
  if (!b) return b.error();
  return std::make_shared<UDPConn>(UDPConn::token{}, std::move(ex), std::move(b->sock), b->local, b->fam);
}

Result<std::shared_ptr<UDPConn>> ListenUDP(asio::any_io_executor ex, const udp::endpoint& bind) {
  return ListenUDPOn(std::move(ex), bind, 0);
}

UDPConn::UDPConn(token, asio::any_io_executor ex, udp::socket sock, udp::endpoint local, Family fam)
    : ex_(std::move(ex)), sock_(std::move(sock)), local_(local), fam_(fam) {}

bool UDPConn::Accepts(const ip::address& a0) const {
  auto a = routes::Unmap(a0);
  switch (fam_) {
    case family4:
      return a.is_v4();
    case family6:
      return a.is_v6();
    default:
      return true;
  }
}

Result<void> UDPConn::WritePacket(std::span<const uint8_t> datagram, const udp::endpoint& to0) {
  auto a = routes::Unmap(to0.address());
  if (!Accepts(a)) return ErrFamily;
  udp::endpoint to(a, to0.port());
  if (fam_ == familyDual && a.is_v4()) to = udp::endpoint(ip::make_address_v6(ip::v4_mapped, a.to_v4()), to0.port());
  // Held across both the check and the send. Close sets closed_ under the same lock before it
  // posts the socket close, so the descriptor stays open during a send.
  std::lock_guard lock(writeMu_);
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  for (;;) {
    ssize_t n = ::sendto(sock_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         to.data(), static_cast<socklen_t>(to.size()));
    if (n >= 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return ErrWouldBlock;
    return errs::FromCode(sysCode(e));
  }
}

Result<void> UDPConn::Close() {
  {
    std::lock_guard lock(writeMu_);
    // A repeated Close succeeds without posting a second socket close.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  }
  auto self = shared_from_this();
  // The captured self keeps the connection alive until the handler has run. Closing the socket
  // also ends a pending wait in readHere.
  asio::post(ex_, [self] {
    error_code ec;
    self->sock_.close(ec);
  });
  return {};
}

asio::awaitable<Result<UDPConn::Packet>> UDPConn::ReadPacket(GetFunc get, PutFunc put) {
  auto self = shared_from_this();
  co_return co_await rt::OnLoop(ex_, readHere(std::move(get), std::move(put)));
}

// Tries to receive first and waits only on EAGAIN. On success the buffer leaves inside the Packet
// and the caller owns it; the error returns hand it to put, or let it die with the frame when put
// is null.
asio::awaitable<Result<UDPConn::Packet>> UDPConn::readHere(GetFunc get, PutFunc put) {
  bufpool::Buffer buf = get();
  auto giveBack = [&] {
    if (put) put(std::move(buf));
  };
  if (buf.empty()) {
    giveBack();
    co_return errNoBuffer;
  }
  for (;;) {
    // Checked on each pass before the native handle is used, since a wait may have ended because
    // of Close.
    if (closed_.load(std::memory_order_acquire)) {
      giveBack();
      co_return ErrClosed;
    }
    received r = recvOnce(sock_.native_handle(), buf);
    if (r.err == 0) co_return Packet{std::move(buf), r.n, plainEndpoint(r.from)};
    if (r.err != EAGAIN) {
      giveBack();
      co_return errs::FromCode(sysCode(r.err));
    }
    error_code ec;
    reading_ = true;
    // The wait's error goes into ec instead of being thrown, and the next pass decides the outcome
    // from closed_ and a new receive.
    co_await sock_.async_wait(udp::socket::wait_read,
                              asio::bind_cancellation_slot(readCancel_.slot(),
                                                           asio::redirect_error(asio::use_awaitable, ec)));
    reading_ = false;
  }
}

}  // namespace vrx::outbound
