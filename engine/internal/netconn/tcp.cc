#include "engine/internal/netconn/tcp.h"

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/rt/ondone.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrx::netconn {

using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<Addr> ParseAddr(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return ErrAddress;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return ErrAddress;  // IPv6 needs its brackets
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || p > 65535) return ErrAddress;
  error_code aec;
  auto ip = asio::ip::make_address(std::string(host), aec);
  if (aec) return ErrAddress;
  return Addr(ip, static_cast<uint16_t>(p));
}

using generic = asio::generic::stream_protocol;

namespace {

// A connect to a peer on this host (a veth, loopback) has usually finished
// by the time connect returns: the peer's answer ran in the call. Asking
// the socket costs one poll, where a wait on the loop cost an epoll_ctl, a
// trip through the loop's queue and, since the socket then stayed
// registered for writing, a needless wake-up at every later read wait.
enum class connectState { pending, connected, flagged };
connectState pollConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return connectState::pending;  // a failed poll leaves it to the wait
  // Writable without an error or a hang-up flagged is connected: only a
  // flagged socket is asked for its error.
  return (p.revents & (POLLERR | POLLHUP)) ? connectState::flagged : connectState::connected;
}

int socketError(int fd) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  return soErr;
}

}  // namespace

std::shared_ptr<StreamConn> StreamConn::New(tcp::socket sock, rt::Clock& clock) {
  error_code ec;
  Addr local = sock.local_endpoint(ec), remote = sock.remote_endpoint(ec);
  // Records leave whole and at once.
  sock.set_option(tcp::no_delay(true), ec);
  auto ex = sock.get_executor();
  int family = local.address().is_v6() ? AF_INET6 : AF_INET;
  generic::socket g(ex, generic(family, IPPROTO_TCP), sock.release(ec));
  return std::shared_ptr<StreamConn>(new StreamConn(std::move(g), local, remote, clock));
}

std::shared_ptr<StreamConn> StreamConn::NewLocal(asio::local::stream_protocol::socket sock, rt::Clock& clock) {
  error_code ec;
  auto ex = sock.get_executor();
  generic::socket g(ex, generic(AF_UNIX, 0), sock.release(ec));
  return std::shared_ptr<StreamConn>(new StreamConn(std::move(g), Addr(), Addr(), clock));
}

// The reads and writes below ask the socket not to block on each call
// (MSG_DONTWAIT) and wait on readiness themselves, so the socket's own mode
// is left as it came.
StreamConn::StreamConn(generic::socket sock, Addr local, Addr remote, rt::Clock& clock)
    : LoopConn(sock.get_executor(), clock), sock_(std::move(sock)), local_(local), remote_(remote) {}

asio::awaitable<Result<std::shared_ptr<StreamConn>>> StreamConn::Connect(Context ctx, int fd, Addr remote,
                                                                         rt::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  const int family = remote.address().is_v6() ? AF_INET6 : AF_INET;
  // Registered with the loop once, as the connection's own socket: nothing
  // wraps it again once connected.
  generic::socket sock(ex);
  error_code ec;
  sock.assign(generic(family, IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    co_return errs::FromCode(ec);
  }
  // Records leave whole and at once.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (ctx.IsDone()) co_return ctx.Err();
  auto failed = [](int e) {
    auto code = std::error_code(e, std::system_category());
    return errs::FromCode(code, "connect: " + code.message());
  };
  if (::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0) {
    if (errno != EINPROGRESS) co_return failed(errno);
    if (auto state = pollConnect(fd); state != connectState::pending) {
      if (state == connectState::flagged) {
        if (int soErr = socketError(fd)) co_return failed(soErr);
      }
      co_return connected(std::move(sock), fd, remote, clock);
    }
    // The context's end cancels the wait. A first-of with the context's
    // wait held the dial until that wait too was cancelled and completed:
    // one more trip through the loop's queue before the connection was
    // handed on.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto stop = rt::OnDone(ctx, ex, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    co_await sock.async_wait(generic::socket::wait_write,
                             asio::bind_cancellation_slot(cancel->slot(), asio::redirect_error(asio::use_awaitable, ec)));
    stop();
    if (ec == asio::error::operation_aborted && ctx.IsDone()) co_return ctx.Err();
    if (ec) co_return errs::FromCode(ec);
    if (int soErr = socketError(fd)) co_return failed(soErr);
  }
  co_return connected(std::move(sock), fd, remote, clock);
}

std::shared_ptr<StreamConn> StreamConn::connected(generic::socket sock, int fd, const Addr& remote, rt::Clock& clock) {
  // The peer is the address dialled; only the local address is asked for.
  Addr local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &len) == 0) local.resize(len);
  return std::shared_ptr<StreamConn>(new StreamConn(std::move(sock), local, remote, clock));
}

void StreamConn::closeHere() {
  error_code ec;
  sock_.close(ec);
}

// These run on the loop: at once when called there, else behind the writes
// and deadline changes posted before them.
Result<void> StreamConn::CloseWrite() {
  if (closed()) return ErrClosed;
  auto self = std::static_pointer_cast<StreamConn>(shared_from_this());
  asio::dispatch(Executor(), [self] {
    error_code ec;
    if (self->sock_.is_open()) self->sock_.shutdown(generic::socket::shutdown_send, ec);
  });
  return {};
}

Result<void> StreamConn::SetRawOption(int level, int name, std::vector<uint8_t> value) {
  if (closed()) return ErrClosed;
  auto self = std::static_pointer_cast<StreamConn>(shared_from_this());
  asio::dispatch(Executor(), [self, level, name, value = std::move(value)] {
    if (self->sock_.is_open()) {
      (void)::setsockopt(self->sock_.native_handle(), level, name, value.data(), static_cast<socklen_t>(value.size()));
    }
  });
  return {};
}

Result<void> StreamConn::SetLinger(int seconds) {
  if (closed()) return ErrClosed;
  auto self = std::static_pointer_cast<StreamConn>(shared_from_this());
  asio::dispatch(Executor(), [self, seconds] {
    error_code ec;
    if (self->sock_.is_open()) self->sock_.set_option(asio::socket_base::linger(true, seconds), ec);
  });
  return {};
}

Result<std::shared_ptr<StreamConn>> StreamConn::MoveTo(asio::any_io_executor ex) {
  if (!retire()) return ErrClosed;
  error_code ec;
  auto protocol = sock_.local_endpoint(ec).protocol();
  int fd = ec ? -1 : sock_.release(ec);
  if (ec) {
    sock_.close(ec);
    return ErrClosed;
  }
  generic::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return errs::FromCode(ec);
  }
  return std::shared_ptr<StreamConn>(new StreamConn(std::move(moved), local_, remote_, DeadlineClock()));
}

asio::awaitable<Result<size_t>> StreamConn::readHere(std::span<uint8_t> buf) {
  return readInto({asio::buffer(buf.data(), buf.size())}, buf.empty() ? 0 : 1);
}

asio::awaitable<Result<size_t>> StreamConn::readPartsHere(std::span<const std::span<uint8_t>> parts) {
  // More parts than readBuffers holds are left for the next read.
  readBuffers bufs;
  size_t count = 0;
  for (auto p : parts) {
    if (count == bufs.size()) break;
    if (!p.empty()) bufs[count++] = asio::buffer(p.data(), p.size());
  }
  return readInto(bufs, count);
}

asio::awaitable<Result<size_t>> StreamConn::readInto(readBuffers bufs, size_t count) {
  if (count == 0) co_return size_t{0};
  for (;;) {
    if (Error err = check(reading)) co_return err;
    ssize_t n;
    if (count == 1) {
      n = ::recv(sock_.native_handle(), bufs[0].data(), bufs[0].size(), MSG_DONTWAIT);
    } else {
      std::array<iovec, std::tuple_size_v<readBuffers>> iov;
      for (size_t i = 0; i < count; i++) iov[i] = {bufs[i].data(), bufs[i].size()};
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    }
    if (n > 0) co_return static_cast<size_t>(n);
    if (n == 0) co_return ErrEOF;
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return errs::FromCode(std::error_code(e, std::system_category()));
    error_code ec;
    begin(reading);
    co_await sock_.async_wait(generic::socket::wait_read,
                              asio::bind_cancellation_slot(slot(reading), asio::redirect_error(asio::use_awaitable, ec)));
    end(reading);
    // Woken by data, the deadline or Close: the check above tells which.
  }
}

asio::awaitable<Error> StreamConn::writeHere(std::span<const std::span<const uint8_t>> parts) {
  // The data path's lists (a carrier's batch of TLS records, a relay's lent
  // blocks) live in the frame; only a longer one takes an allocation.
  std::array<iovec, inlineWriteParts> inlineIov;
  std::vector<iovec> heapIov;
  iovec* iov = inlineIov.data();
  if (parts.size() > inlineIov.size()) {
    heapIov.resize(parts.size());
    iov = heapIov.data();
  }
  size_t count = 0;
  for (auto p : parts) {
    if (!p.empty()) iov[count++] = {const_cast<uint8_t*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < count) {
    if (Error err = check(writing)) co_return err;
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
    ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) co_return errs::FromCode(std::error_code(e, std::system_category()));
      error_code ec;
      begin(writing);
      co_await sock_.async_wait(generic::socket::wait_write,
                                asio::bind_cancellation_slot(slot(writing), asio::redirect_error(asio::use_awaitable, ec)));
      end(writing);
      continue;
    }
    auto left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return Error{};
}

asio::awaitable<Result<ConnPtr>> DialTCP(Context ctx, std::string address, rt::Clock& clock) {
  auto addr = ParseAddr(address);
  if (!addr) co_return errs::Errorf("dial tcp %s: %w", address, addr.error());
  if (ctx.IsDone()) co_return ctx.Err();
  int fd = ::socket(addr->address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return errs::Errorf("dial tcp %s: %w", address, errs::Errno(errno));
  auto c = co_await StreamConn::Connect(ctx, fd, *addr, clock);
  if (!c) co_return errs::Errorf("dial tcp %s: %w", address, c.error());
  co_return ConnPtr(*c);
}

}  // namespace vrx::netconn
