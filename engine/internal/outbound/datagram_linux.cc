#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/datagram.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/outbound/errqueue.h"
#include "engine/internal/outbound/recv.h"
#include "engine/internal/rt/looptimer.h"
#include "engine/internal/rt/onloop.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::outbound {

namespace {

using udp = asio::ip::udp;
using boost::system::error_code;

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};


Error sysError(int e, std::string_view op) {
  auto ec = std::error_code(e, std::system_category());
  return errs::FromCode(ec, gofmt::Sprintf("%s: %s", op, ec.message()));
}

// The errors an ICMP report sets on a socket (the system hands the latest to
// whichever call comes next): network, host, port or protocol unreachable,
// prohibited, parameter problem, too big, source route failed.
bool icmpError(int e) {
  switch (e) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETRESET:
    case ENOPROTOOPT:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EACCES:
    case EOPNOTSUPP:
    case EMSGSIZE:
      return true;
  }
  return false;
}

// A send that still fails this way after the queue was drained counts as
// sent: the node's port or host refused an earlier datagram.
bool icmpSendError(int e) {
  switch (e) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETRESET:
    case ENOPROTOOPT:
      return true;
  }
  return false;
}

// Sends of one datagram: the first, and the retries after an ICMP error of
// an earlier datagram took its place.
constexpr int sendTries = 3;
// Reports taken from the error queue at a time; the rest wake the next call.
constexpr int drainBatch = 64;
// The IP and UDP headers in front of a datagram's payload.
constexpr int headers4 = 20 + 8;
constexpr int headers6 = 40 + 8;

// Don't fragment, and ignore the path MTU the system has cached, so that
// the carrier's own search decides; failing that, don't fragment at least.
Result<void> setPathMTU(int fd, bool v6) {
  int probe = v6 ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
  if (setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &probe,
                 sizeof probe) == 0)
    return {};
  Error first = sysError(errno, "setsockopt");
  int rc;
  if (v6) {
    int on = 1;
    rc = setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on);
  } else {
    int df = IP_PMTUDISC_DO;
    rc = setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof df);
  }
  if (rc == 0) return {};
  return errs::Join({first, sysError(errno, "setsockopt")});
}


Result<void> setBuffers(int fd) {
  int rcv = dialRecvBuffer, snd = dialSendBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) return sysError(errno, "setsockopt");
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd) != 0) return sysError(errno, "setsockopt");
  return {};
}

}  // namespace

struct DatagramConn::token {};

udp::endpoint Unmap(const udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
  }
  return ep;
}

namespace {

Result<std::shared_ptr<DatagramConn>> dialUDP(asio::any_io_executor ex, const udp::endpoint& addr, rt::Clock& clock,
                                              bool coalesce) {
  const udp::endpoint remote = Unmap(addr);
  if (remote.address().is_unspecified()) {
    return errs::Errorf("outbound: dial %v: %w", detail::endpointText(addr), ErrFamily);
  }
  const bool v6 = remote.address().is_v6();
  const char* network = v6 ? "udp6" : "udp4";
  fdCloser fd{engineSocket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return errs::Errorf("dial %s %v: %w", network, detail::endpointText(remote), sysError(errno, "socket"));
  if (auto r = socketControl(fd.fd, remote.address()); !r) {
    return errs::Errorf("dial %s %v: %w", network, detail::endpointText(remote), r.error());
  }
  if (::connect(fd.fd, remote.data(), static_cast<socklen_t>(remote.size())) != 0) {
    return errs::Errorf("dial %s %v: %w", network, detail::endpointText(remote), sysError(errno, "connect"));
  }
  if (auto r = setBuffers(fd.fd); !r) return r.error();
  if (auto r = setPathMTU(fd.fd, v6); !r) return r.error();
  // ICMP reports of earlier datagrams go to the error queue, where the
  // socket takes them, instead of failing whatever call comes next.
  if (auto r = enableErrQueue(fd.fd, v6); !r) return r.error();
  // The node sends its records in runs its system cuts: taken whole, a run
  // costs one socket buffer and one read slot instead of one per datagram.
  const bool gro = coalesce && enableCoalesced(fd.fd);

  udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd.fd, local.data(), &len) != 0) return sysError(errno, "getsockname");
  local.resize(len);

  udp::socket sock(ex);
  error_code ec;
  sock.assign(v6 ? udp::v6() : udp::v4(), fd.fd, ec);
  if (ec) return errs::FromCode(ec);
  fd.release();
  return std::make_shared<DatagramConn>(DatagramConn::token{}, std::move(ex), std::move(sock), Unmap(local), remote, clock,
                                        gro);
}

}  // namespace

Result<std::shared_ptr<DatagramConn>> DialUDP(asio::any_io_executor ex, const udp::endpoint& addr, rt::Clock& clock) {
  return dialUDP(std::move(ex), addr, clock, true);
}

Result<std::shared_ptr<DatagramConn>> detail::dialExchange(asio::any_io_executor ex, const udp::endpoint& addr,
                                                           rt::Clock& clock) {
  return dialUDP(std::move(ex), addr, clock, false);
}

DatagramConn::DatagramConn(token, asio::any_io_executor ex, udp::socket sock, udp::endpoint local,
                           udp::endpoint remote, rt::Clock& clock, bool gro)
    : ex_(std::move(ex)), sock_(std::move(sock)), local_(local), remote_(remote), clock_(clock), gro_(gro) {}

DatagramConn::~DatagramConn() { rt::StopAndSettle(deadlineTimer_.get()); }

bool DatagramConn::deadlinePassed() const {
  int64_t d = deadline_.load(std::memory_order_acquire);
  return d != 0 && clock_.Now().time_since_epoch().count() >= d;
}

Result<void> DatagramConn::SetReadDeadline(rt::TimePoint t) {
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  // The zero time means no deadline; a deadline at the clock's epoch is
  // moved a tick so that it still counts as one.
  int64_t ticks = t == rt::TimePoint{} ? 0 : std::max<int64_t>(t.time_since_epoch().count(), 1);
  deadline_.store(ticks, std::memory_order_release);
  // In place on the socket's loop: an exchange sets a deadline before each
  // read, and a trip through the queue would cost it a turn of the loop.
  auto self = shared_from_this();
  asio::dispatch(ex_, [self] { self->applyDeadline(); });
  return {};
}

void DatagramConn::applyDeadline() {
  if (deadlineTimer_) {
    deadlineTimer_->Stop();
    deadlineTimer_.reset();
  }
  if (closed_.load(std::memory_order_acquire)) return;
  int64_t d = deadline_.load(std::memory_order_acquire);
  if (d == 0) return;
  if (deadlinePassed()) {
    if (reading_) readCancel_.emit(asio::cancellation_type::terminal);
    return;
  }
  std::weak_ptr<DatagramConn> weak = weak_from_this();
  auto fire = [weak] {
    auto self = weak.lock();
    if (self && self->reading_ && self->deadlinePassed()) self->readCancel_.emit(asio::cancellation_type::terminal);
  };
  deadlineTimer_ = rt::AfterFuncOn(clock_, ex_, rt::TimePoint(rt::Duration(d)) - clock_.Now(), std::move(fire));
}

Result<void> DatagramConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  auto self = shared_from_this();
  asio::post(ex_, [self] { self->closeHere(); });
  return {};
}

void DatagramConn::closeHere() {
  if (deadlineTimer_) {
    deadlineTimer_->Stop();
    deadlineTimer_.reset();
  }
  error_code ec;
  sock_.close(ec);
}

asio::awaitable<Result<size_t>> DatagramConn::Read(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  co_return co_await rt::OnLoop(ex_, readHere(buf));
}

asio::awaitable<Result<void>> DatagramConn::Write(std::span<const uint8_t> datagram) {
  auto self = shared_from_this();
  Error err = co_await rt::OnLoop(ex_, writeHere(datagram));
  Result<void> r;
  if (err) r = err;
  co_return r;
}

void DatagramConn::OnTooBig(std::function<void(TooBig)> fn) {
  std::lock_guard lock(tooBigMu_);
  if (fn)
    onTooBig_ = std::make_shared<const std::function<void(TooBig)>>(std::move(fn));
  else
    onTooBig_.reset();
}

void DatagramConn::remember(std::span<const uint8_t> datagram) {
  sentDatagram& d = sent_[sentNext_];
  sentNext_ = (sentNext_ + 1) % sentKept;
  size_t n = std::min(datagram.size(), sentPrefix);
  std::memcpy(d.head.data(), datagram.data(), n);
  std::fill(d.head.begin() + static_cast<ptrdiff_t>(n), d.head.end(), uint8_t{0});
  d.len = static_cast<uint32_t>(datagram.size());
}

int DatagramConn::quoted(std::span<const uint8_t> quote) const {
  if (quote.size() < quoteMatch) return 0;
  // Newest first: a datagram sent again with the same start is the one the
  // report is most likely about.
  for (size_t i = 1; i <= sentKept; i++) {
    const sentDatagram& d = sent_[(sentNext_ + sentKept - i) % sentKept];
    if (d.len < quote.size()) continue;
    if (std::memcmp(d.head.data(), quote.data(), std::min(quote.size(), sentPrefix)) == 0)
      return static_cast<int>(d.len);
  }
  return 0;
}

bool DatagramConn::drainErrors(bool& own) {
  const bool v6 = remote_.address().is_v6();
  bool icmp = false;
  for (int i = 0; i < drainBatch; i++) {
    std::array<uint8_t, sentPrefix> quote{};
    auto e = readErrQueue(sock_.native_handle(), quote);
    if (!e) break;
    icmp = icmp || e->icmp;
    if (e->errnum != EMSGSIZE || !(e->icmp || e->local)) continue;
    TooBig r;
    // The report tells the largest packet the path carries.
    const int header = v6 ? headers6 : headers4;
    if (e->info > static_cast<uint32_t>(header)) {
      r.PathSize = static_cast<int>(std::min<uint32_t>(e->info - static_cast<uint32_t>(header), 65535));
    }
    if (e->local) {
      // The system refused the datagram this socket is sending now.
      own = true;
      r.Refused = sending_;
    } else {
      r.Refused = quoted(std::span<const uint8_t>(quote.data(), e->payload));
    }
    std::shared_ptr<const std::function<void(TooBig)>> fn;
    {
      std::lock_guard lock(tooBigMu_);
      fn = onTooBig_;
    }
    if (fn) (*fn)(r);
  }
  return icmp;
}

asio::awaitable<Result<size_t>> DatagramConn::readHere(std::span<uint8_t> buf) {
  // Every datagram would count as truncated and the read would never end.
  if (buf.empty()) co_return errNoBuffer;
  bool woke = false;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed;
    if (deadlinePassed()) co_return ErrDeadline;
    // What the last call read ahead goes first, in the order it came.
    if (auto n = TakeAhead(buf)) co_return *n;
    received r = gro_ ? readRuns(buf) : buf.size() <= readAheadSlot ? readBatch(buf) : recvOnce(sock_.native_handle(), buf);
    if (r.err == 0) {
      // Too large for the buffer: the datagram is lost, read the next one.
      if ((r.flags & MSG_TRUNC) != 0 || r.n > buf.size()) continue;
      co_return r.n;
    }
    const int e = r.err;
    bool own = false;
    if (e == EAGAIN) {
      // Woken without data: most likely by a queued error, which keeps the
      // socket ready until it is taken.
      if (woke) drainErrors(own);
    } else {
      drainErrors(own);
      if (icmpError(e)) continue;
      co_return sysError(e, "read");
    }
    error_code ec;
    reading_ = true;
    co_await sock_.async_wait(udp::socket::wait_read,
                              asio::bind_cancellation_slot(readCancel_.slot(),
                                                           asio::redirect_error(asio::use_awaitable, ec)));
    reading_ = false;
    woke = true;
    // Woken by data, an error report, the deadline or Close: the checks
    // above tell which.
  }
}

std::optional<size_t> DatagramConn::TakeAhead(std::span<uint8_t> buf) {
  if (closed_.load(std::memory_order_acquire)) return std::nullopt;
  while (aheadNext_ < aheadLen_.size()) {
    const size_t i = aheadNext_++;
    const size_t n = aheadLen_[i];
    // Too large for the buffer: lost, as if it had been read alone.
    if (n > buf.size()) continue;
    std::memcpy(buf.data(), ahead_.data() + aheadOff_[i], n);
    return n;
  }
  return std::nullopt;
}

received DatagramConn::readBatch(std::span<uint8_t> buf) {
  if (ahead_.empty()) ahead_.resize((readAhead - 1) * readAheadSlot);
  std::array<recvSlot, readAhead> slots;
  for (size_t i = 0; i < readAhead; i++) {
    // Every slot takes what buf takes, so a datagram is cut (and lost) in
    // the same cases as a read of its own would cut it.
    slots[i].buf = {i == 0 ? buf.data() : ahead_.data() + (i - 1) * readAheadSlot, buf.size()};
  }
  const size_t k = recvBatch(sock_.native_handle(), slots);
  if (k == 0) return slots[0].got;
  aheadOff_.clear();
  aheadLen_.clear();
  aheadNext_ = 0;
  for (size_t i = 1; i < k; i++) {
    const received& r = slots[i].got;
    aheadOff_.push_back((i - 1) * readAheadSlot);
    // A cut datagram keeps a length above the buffer's, which skips it.
    aheadLen_.push_back((r.flags & MSG_TRUNC) != 0 ? buf.size() + 1 : r.n);
  }
  return slots[0].got;
}

received DatagramConn::readRuns(std::span<uint8_t> buf) {
  auto area = coalescedArea(readAhead);
  std::array<recvSlot, readAhead> slots;
  alignas(cmsghdr) std::array<std::array<uint8_t, 64>, readAhead> control;
  for (size_t i = 0; i < readAhead; i++) {
    slots[i].buf = area.subspan(i * coalescedSlot, coalescedSlot);
    slots[i].control = control[i];
  }
  const size_t k = recvBatch(sock_.native_handle(), slots);
  if (k == 0) return slots[0].got;
  aheadOff_.clear();
  aheadLen_.clear();
  aheadNext_ = 0;
  ahead_.clear();
  received first;
  bool haveFirst = false;
  for (size_t i = 0; i < k; i++) {
    const received& r = slots[i].got;
    forEachCoalesced(r, area.subspan(i * coalescedSlot, coalescedSlot), [&](std::span<const uint8_t> d, size_t len) {
      if (!haveFirst) {
        haveFirst = true;
        first = r;
        first.control = {};
        first.n = len;
        first.flags = len > buf.size() ? MSG_TRUNC : 0;
        std::memcpy(buf.data(), d.data(), std::min(d.size(), buf.size()));
      } else {
        // One longer than the caller's buffer is lost all the same: kept
        // as a length no buffer takes.
        aheadOff_.push_back(ahead_.size());
        if (len > buf.size()) {
          aheadLen_.push_back(SIZE_MAX);
        } else {
          aheadLen_.push_back(len);
          ahead_.insert(ahead_.end(), d.begin(), d.end());
        }
      }
      return true;
    });
  }
  return first;
}

Error DatagramConn::trySend(std::span<const uint8_t> datagram, bool woke, bool& blocked) {
  int tries = 0;
  for (;;) {
    blocked = false;
    if (closed_.load(std::memory_order_acquire)) return ErrClosed;
    ssize_t n = ::send(sock_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      remember(datagram);
      return {};
    }
    int e = errno;
    if (e == EINTR) continue;
    bool own = false;
    sending_ = static_cast<int>(datagram.size());
    blocked = e == EAGAIN || e == EWOULDBLOCK;
    bool icmp = false;
    if (!blocked || woke) icmp = drainErrors(own);
    sending_ = 0;
    if (blocked) return {};
    // The call may have failed with an ICMP error of an earlier datagram
    // and sent nothing: send again. Once without a report in the queue as
    // well, for a report that arrived just as the queue was drained.
    if (!own && icmpError(e) && tries + 1 < sendTries && (icmp || tries == 0)) {
      tries++;
      continue;
    }
    // Still refused while ICMP reports keep coming: lost like any datagram.
    if (!own && icmp) return {};
    if (icmpSendError(e)) return {};
    if (e == EMSGSIZE) return ErrMsgSize;
    return sysError(e, "write");
  }
}

asio::awaitable<Error> DatagramConn::writeHere(std::span<const uint8_t> datagram) {
  const auto giveUp = std::chrono::steady_clock::now() + portableSendWait;
  bool woke = false;
  for (;;) {
    bool blocked = false;
    Error err = trySend(datagram, woke, blocked);
    if (!blocked) co_return err;
    if (std::chrono::steady_clock::now() >= giveUp) co_return ErrWouldBlock;
    // Wait for room until the send deadline; the timer's handler may outlive
    // this frame, so the signal it fires is shared with it.
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::steady_timer timer(ex_, giveUp);
    timer.async_wait([stop](error_code ec) {
      if (!ec) stop->emit(asio::cancellation_type::terminal);
    });
    error_code ec;
    co_await sock_.async_wait(udp::socket::wait_write,
                              asio::bind_cancellation_slot(stop->slot(), asio::redirect_error(asio::use_awaitable, ec)));
    timer.cancel();
    woke = true;
  }
}

SentBatch DatagramConn::SendNow(std::span<const std::span<const uint8_t>> datagrams) {
  size_t done = 0;
  while (done < datagrams.size()) {
    if (closed_.load(std::memory_order_acquire)) return {done, ErrClosed};
    auto r = sendMany(sock_.native_handle(), datagrams.subspan(done), nullptr, 0, {}, gso_);
    for (size_t i = done; i < done + r.n; i++) remember(datagrams[i]);
    done += r.n;
    if (r.err == 0) break;
    if (r.err == EAGAIN) return {done, ErrWouldBlock};
    // The first of them failed: a send of its own tells why, and steps past
    // the ICMP reports of earlier datagrams as Write does.
    bool blocked = false;
    Error err = trySend(datagrams[done], false, blocked);
    if (blocked) return {done, ErrWouldBlock};
    if (err) return {done, err};
    done++;
  }
  return {done, Error{}};
}

}  // namespace vrx::outbound
