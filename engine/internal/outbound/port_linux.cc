/*
 * Opens a UDP port and moves datagrams through it in batches. Reads run on the port's own loop:
 * each first hands out what the last one left over, then reads the socket, and waits when that has
 * nothing; runs the system delivers joined are cut apart on the way. Writes attach the source
 * address as control data. They hold useMu_ shared while using the descriptor; Close takes it
 * exclusively to set closed_ and only then has the loop close the socket.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/port.h"
#include "engine/internal/outbound/recv.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/onloop.h"

namespace vrx::outbound {

namespace ip = asio::ip;
using udp = ip::udp;
using boost::system::error_code;

// Complete only here, so std::make_shared can use the public constructor while code elsewhere
// cannot build a token.
struct PortConn::token {};

namespace {

Error sysErr(const char* call, int e) {
  auto code = std::error_code(e, std::system_category());
  return errs::FromCode(code, gofmt::Sprintf("%s: %s", call, code.message()));
}

struct sockopt {
  int level, name, value;
};

// Stops at the first option that fails and leaves the earlier ones set; ListenUDPPort then closes
// the socket.
Result<void> setsockopts(int fd, std::span<const sockopt> opts) {
  for (const auto& o : opts) {
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0) {
      return errs::Errorf("outbound: option %d/%d = %d: %w", o.level, o.name, o.value, sysErr("setsockopt", errno));
    }
  }
  return {};
}

Result<int> getsockoptInt(int fd, int level, int name) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return sysErr("getsockopt", errno);
  return v;
}

// Errors the kernel reports for earlier datagrams, such as ICMP errors: a
// read skips them.
bool staleReadError(int e) {
  switch (e) {
    case EACCES:
    case ENONET:
    case EPROTO:
    case EMSGSIZE:
    case ENOPROTOOPT:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// Narrower than the read side: EMSGSIZE, EACCES, ENETUNREACH and EHOSTUNREACH can concern the
// datagram being sent, so a write reports them.
bool staleWriteError(int e) { return e == ENONET || e == EPROTO || e == ENOPROTOOPT || e == ECONNREFUSED || e == EHOSTDOWN; }

}  // namespace

std::optional<ip::address> pktinfoLocal(std::span<const uint8_t> control) {
  if (auto d = findControl(control, IPPROTO_IP, IP_PKTINFO, 12); !d.empty()) {
    ip::address_v4::bytes_type b;
    // In in_pktinfo the interface index and the local address, 4 bytes each, precede the header's
    // destination at offset 8.
    std::memcpy(b.data(), d.data() + 8, 4);
    return ip::address_v4(b);
  }
  if (auto d = findControl(control, IPPROTO_IPV6, IPV6_PKTINFO, 20); !d.empty()) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), d.data(), 16);
    return routes::Unmap(ip::address(ip::address_v6(b)));
  }
  return std::nullopt;
}

Result<std::shared_ptr<PortConn>> ListenUDPPort(asio::any_io_executor ex, const udp::endpoint& bind) {
  auto b = bindUDPOn(ex, bind, 0);
  if (!b) return b.error();
  const bool wildcard = b->local.address().is_unspecified();
  const int fd = b->sock.native_handle();
  auto fail = [&](Error e) -> Result<std::shared_ptr<PortConn>> {
    error_code ec;
    b->sock.close(ec);
    return e;
  };
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &portRecvBuffer, sizeof portRecvBuffer) != 0) {
    return fail(sysErr("setsockopt", errno));
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &portSendBuffer, sizeof portSendBuffer) != 0) {
    return fail(sysErr("setsockopt", errno));
  }
  // A socket for both families makes both true and gets the options of each protocol.
  const bool four = b->fam != family6, six = b->fam != family4;
  std::vector<sockopt> opts;
  // PROBE sets don't-fragment and ignores the cached path MTU; a datagram too big for the
  // interface fails with EMSGSIZE, which writers turn into ErrMsgSize.
  if (four) opts.push_back({IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE});
  if (six) opts.push_back({IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE});
  if (four) opts.push_back({IPPROTO_IP, IP_RECVERR, 0});
  if (six) opts.push_back({IPPROTO_IPV6, IPV6_RECVERR, 0});
  // One kind of packet information is enough: a socket for both families reports IPv4 arrivals
  // through the IPv6 option as well.
  if (wildcard && b->fam == family4) opts.push_back({IPPROTO_IP, IP_PKTINFO, 1});
  if (wildcard && b->fam != family4) opts.push_back({IPPROTO_IPV6, IPV6_RECVPKTINFO, 1});
  if (auto r = setsockopts(fd, opts); !r) return fail(r.error());
  // Runs of equal datagrams a client let its system cut stay whole up to
  // the read: one buffer and one copy for the run instead of a socket
  // buffer and a read slot for each datagram. A system without it splits
  // them as before.
  const bool gro = enableCoalesced(fd);
  return std::make_shared<PortConn>(PortConn::token{}, std::move(ex), std::move(b->sock), b->local, b->fam, wildcard,
                                    gro);
}

PortConn::PortConn(token, asio::any_io_executor ex, udp::socket sock, udp::endpoint local, Family fam, bool wildcard,
                   bool gro)
    : ex_(std::move(ex)), sock_(std::move(sock)), local_(local), fam_(fam), wildcard_(wildcard), gro_(gro) {}

Result<void> PortConn::SetReadBuffer(int bytes) {
  std::shared_lock lock(useMu_);
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  if (::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return sysErr("setsockopt", errno);
  }
  return {};
}

Result<std::pair<int, int>> PortConn::SocketBuffers() const {
  std::shared_lock lock(useMu_);
  if (closed_.load(std::memory_order_acquire)) return ErrClosed;
  const int fd = const_cast<asio::ip::udp::socket&>(sock_).native_handle();
  auto r = getsockoptInt(fd, SOL_SOCKET, SO_RCVBUF);
  if (!r) return r.error();
  auto s = getsockoptInt(fd, SOL_SOCKET, SO_SNDBUF);
  if (!s) return s.error();
  return std::pair{*r, *s};
}

Result<void> PortConn::Close() {
  {
    // Waits for sends in progress; later ones see closed_ set. The exchange lets just the first
    // call post the close.
    std::unique_lock lock(useMu_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  }
  auto self = shared_from_this();
  // A read may be waiting on the socket on this loop. The close ends that wait, and readHere then
  // finds closed_ set. self keeps the port alive until the handler has run.
  asio::post(ex_, [self] {
    error_code ec;
    self->sock_.close(ec);
  });
  return {};
}

std::unique_ptr<PortWriter> PortConn::NewWriter() { return std::make_unique<PortWriter>(shared_from_this()); }

asio::awaitable<Result<PortConn::Packet>> PortConn::ReadPacket(GetFunc get, PutFunc put) {
  auto self = shared_from_this();
  std::array<Packet, 1> one;
  auto r = co_await rt::OnLoop(ex_, readHere(std::move(get), put, one));
  if (r) co_return std::move(one[0]);
  // A failed read may leave its buffer in one, which dies with this call.
  if (put && one[0].Buf.capacity() > 0) put(std::move(one[0].Buf));
  co_return r.error();
}

asio::awaitable<Result<size_t>> PortConn::ReadPackets(GetFunc get, PutFunc put, std::span<Packet> out) {
  auto self = shared_from_this();
  co_return co_await rt::OnLoop(ex_, readHere(std::move(get), std::move(put), out));
}

asio::awaitable<Result<size_t>> PortConn::readHere(GetFunc get, PutFunc put, std::span<Packet> out) {
  std::array<recvSlot, portReadBatch> slots;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      // Leftovers are dropped on close and their buffers given back, starting at spillHead_
      // because those before it were already handed out.
      for (; spillHead_ < spill_.size() && put; spillHead_++) put(std::move(spill_[spillHead_].Buf));
      spill_.clear();
      spillHead_ = 0;
      co_return ErrClosed;
    }
    if (out.empty()) co_return errNoBuffer;
    // Leftovers arrived before whatever the socket holds now, so they go first, without a system
    // call.
    if (size_t n = takeSpill(put, out); n > 0) co_return n;
    int err = 0;
    size_t k = 0;
    size_t m = 0;
    if (gro_) {
      k = readCoalesced(get, put, out, err);
      // readCoalesced may park a spare buffer in any packet of out, so the idle path below must
      // look at all of them.
      m = out.size();
    } else {
      // As many slots as there are buffers for.
      for (; m < std::min(out.size(), portReadBatch); m++) {
        Packet& p = out[m];
        if (p.Buf.capacity() == 0) p.Buf = get();
        if (p.Buf.empty()) break;
        slots[m].buf = p.Buf.Span();
        slots[m].control = wildcard_ ? std::span<uint8_t>(control_[m]) : std::span<uint8_t>();
      }
      if (m == 0) co_return errNoBuffer;
      k = recvBatch(sock_.native_handle(), std::span(slots).first(m), staleReadError);
      for (size_t i = 0; i < k; i++) {
        const received& r = slots[i].got;
        out[i].N = r.n;
        out[i].From = plainEndpoint(r.from);
        out[i].Local = wildcard_ ? pktinfoLocal(r.control) : std::optional<ip::address>(local_.address());
      }
      if (k == 0) err = slots[0].got.err;
    }
    if (k > 0) co_return k;
    if (err == -1) co_return errNoBuffer;
    if (err != EAGAIN) co_return sysErr("recvmsg", err);
    // An idle port holds no buffers.
    for (size_t i = 0; i < m && put; i++) {
      if (out[i].Buf.capacity() > 0) put(std::move(out[i].Buf));
    }
    error_code ec;
    // ec is not looked at: whether data came or Close ended the wait, the loop starts over and
    // checks closed_ first.
    co_await sock_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Keeps arrival order. With 3 left and room for 2, two go out now and spillHead_ stays at 2 for
// the next call; once drained, the list and its head are reset.
size_t PortConn::takeSpill(const PutFunc& put, std::span<Packet> out) {
  size_t n = 0;
  for (; n < out.size() && spillHead_ < spill_.size(); n++) {
    if (put && out[n].Buf.capacity() > 0) put(std::move(out[n].Buf));
    out[n] = std::move(spill_[spillHead_++]);
  }
  if (spillHead_ == spill_.size()) {
    spill_.clear();
    spillHead_ = 0;
  }
  return n;
}

// Runs only with spill_ empty, since readHere drains it first; that keeps datagrams in order.
// Buffers move from out into own for the read, and those no datagram takes are put back into out
// or handed to put at the end.
size_t PortConn::readCoalesced(const GetFunc& get, const PutFunc& put, std::span<Packet> out, int& err) {
  // Each read slot is a buffer of its own, which a lone datagram fills
  // without a copy; only what lies beyond it (a run read whole) spills into
  // the thread's area, behind room for the buffer's part, so that copying
  // that part in front lays the run out whole.
  auto area = coalescedArea(portReadBatch);
  std::array<recvSlot, portReadBatch> slots;
  std::array<bufpool::Buffer, portReadBatch> own;
  size_t n = 0;
  for (const size_t m = std::min(out.size(), portReadBatch); n < m; n++) {
    if (out[n].Buf.capacity() == 0) out[n].Buf = get();
    if (out[n].Buf.empty()) break;
    own[n] = std::move(out[n].Buf);
    // If coalescedSlot is larger, a 2048-byte buffer in slot 1 has its rest start at coalescedSlot
    // + 2048 and run to the slot's end; a buffer as large as the slot leaves no rest.
    const size_t b = std::min(own[n].size(), coalescedSlot);
    slots[n].buf = own[n].Span().first(b);
    slots[n].rest = area.subspan(n * coalescedSlot + b, coalescedSlot - b);
    slots[n].control = std::span<uint8_t>(control_[n]);
  }
  size_t got = 0;
  // The next packet to fill: from out while it has room, then a new one at the end of spill_.
  auto next = [&]() -> Packet& { return got < out.size() ? out[got] : spill_.emplace_back(); };
  const size_t k = n == 0 ? 0 : recvBatch(sock_.native_handle(), std::span(slots).first(n), staleReadError);
  if (n == 0) err = -1;
  if (n > 0 && k == 0) err = slots[0].got.err;
  for (size_t i = 0; i < k; i++) {
    const received& r = slots[i].got;
    const auto from = plainEndpoint(r.from);
    const auto local = wildcard_ ? pktinfoLocal(r.control) : std::optional<ip::address>(local_.address());
    const size_t seg = coalescedSize(r.control);
    // With seg 1200, a read of 3000 bytes is a run of 1200, 1200 and 600, while a read of 900 is
    // one datagram.
    if (seg == 0 || seg >= r.n) {
      // One datagram, in its buffer already. A packet past the read's own
      // may hold a buffer kept from an earlier call: it is handed back below.
      Packet& p = next();
      std::swap(p.Buf, own[i]);
      p.N = r.n;
      p.From = from;
      p.Local = local;
      got++;
      continue;
    }
    auto run = area.subspan(i * coalescedSlot, coalescedSlot);
    // Of 3000 bytes read through a 2048-byte buffer, 952 already lie in place in rest; this copies
    // the first 2048 in front of them.
    std::memcpy(run.data(), own[i].data(), std::min(slots[i].buf.size(), r.n));
    const bool taken = forEachCoalesced(r, run, [&](std::span<const uint8_t> d, size_t len) {
      Packet& p = next();
      // The bytes of own[i] are in the area by now, so the run's first packet without a buffer can
      // take it; the others ask get.
      if (p.Buf.capacity() == 0) p.Buf = own[i].capacity() > 0 ? std::move(own[i]) : get();
      if (p.Buf.empty()) {
        // Out of buffers: the rest is lost, as the path may lose any.
        if (got >= out.size()) spill_.pop_back();
        if (got == 0) err = -1;
        return false;
      }
      std::memcpy(p.Buf.data(), d.data(), std::min(d.size(), p.Buf.size()));
      // N keeps the full length even when the copy was cut to the buffer.
      p.N = len;
      p.From = from;
      p.Local = local;
      got++;
      return true;
    });
    // Datagrams of later slots are dropped too; their buffers are still in own and are collected
    // below.
    if (!taken) break;
  }
  // The buffers no datagram took wait in the packets not filled, as the
  // caller's own do, or go back.
  size_t spare = std::min(got, out.size());
  for (size_t i = 0; i < n; i++) {
    if (own[i].capacity() == 0) continue;
    while (spare < out.size() && out[spare].Buf.capacity() > 0) spare++;
    if (spare < out.size()) {
      out[spare].Buf = std::move(own[i]);
    } else if (put) {
      put(std::move(own[i]));
    }
  }
  return std::min(got, out.size());
}

// A batch of one. A datagram given up to an earlier one's error counts as sent, so the call
// succeeds for it.
Result<void> PortWriter::WriteTo(std::span<const uint8_t> datagram, const udp::endpoint& to,
                                 const std::optional<ip::address>& from) {
  const std::array<std::span<const uint8_t>, 1> one{datagram};
  auto r = WriteManyTo(one, to, from);
  if (r.Sent == 1) return {};
  return r.Err;
}

SentBatch PortWriter::WriteManyTo(std::span<const std::span<const uint8_t>> datagrams, const udp::endpoint& to0,
                                  const std::optional<ip::address>& from0) {
  ip::address to = routes::Unmap(to0.address());
  const Family fam = c_->fam_;
  if ((fam == family4 && !to.is_v4()) || (fam == family6 && to.is_v4())) return {0, ErrFamily};
  std::optional<ip::address> from;
  if (from0) from = routes::Unmap(*from0);
  udp::endpoint dst(to, to0.port());
  if (fam != family4 && to.is_v4()) dst = udp::endpoint(ip::make_address_v6(ip::v4_mapped, to.to_v4()), to0.port());

  size_t controlLen = 0;
  // On a port bound to one address from is ignored, as the bind already settles the source.
  if (c_->wildcard_ && from && !from->is_unspecified()) {
    if (from->is_v4() != to.is_v4()) return {0, ErrFamily};
    control_.fill(0);
    auto* h = reinterpret_cast<cmsghdr*>(control_.data());
    if (fam == family4) {
      h->cmsg_level = IPPROTO_IP;
      h->cmsg_type = IP_PKTINFO;
      // CMSG_LEN leaves out the tail padding that CMSG_SPACE includes: on 64-bit Linux the 12
      // bytes of in_pktinfo give 28 and 32, the 20 of in6_pktinfo 36 and 40, both within
      // controlSize.
      h->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo pi{};
      auto b = from->to_v4().to_bytes();
      // ipi_spec_dst sets the source; the zero interface index leaves the choice of interface to
      // routing.
      std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
      std::memcpy(CMSG_DATA(h), &pi, sizeof pi);
      controlLen = CMSG_SPACE(sizeof(in_pktinfo));
    } else {
      h->cmsg_level = IPPROTO_IPV6;
      h->cmsg_type = IPV6_PKTINFO;
      h->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo pi{};
      auto a6 = from->is_v4() ? ip::make_address_v6(ip::v4_mapped, from->to_v4()) : from->to_v6();
      auto b = a6.to_bytes();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      std::memcpy(CMSG_DATA(h), &pi, sizeof pi);
      controlLen = CMSG_SPACE(sizeof(in6_pktinfo));
    }
  }
  // Held until the return, so Close waits for the whole batch.
  std::shared_lock lock(c_->useMu_);
  if (c_->closed_.load(std::memory_order_acquire)) return {0, ErrClosed};
  bool gso = c_->gso_.load(std::memory_order_relaxed);
  size_t done = 0;
  Error err;
  while (done < datagrams.size()) {
    auto r = sendMany(c_->sock_.native_handle(), datagrams.subspan(done), dst.data(), dst.size(),
                      std::span<const uint8_t>(control_.data(), controlLen), gso);
    done += r.n;
    if (r.err == 0) break;
    // An error of an earlier datagram took this one's place: lost, as the
    // path may lose any.
    if (staleWriteError(r.err)) {
      // Skipped, not retried: with 5 datagrams, 2 sent and then ECONNREFUSED, done becomes 3 and
      // the next round starts at the fourth.
      done++;
      continue;
    }
    if (r.err == EAGAIN || r.err == ENOBUFS) {
      err = ErrWouldBlock;
    } else if (r.err == EMSGSIZE) {
      err = ErrMsgSize;
    } else {
      err = sysErr("sendmsg", r.err);
    }
    break;
  }
  // Once false, the flag stays false for all writers of the port. Relaxed order is enough, as no
  // other data depends on it.
  if (!gso) c_->gso_.store(false, std::memory_order_relaxed);
  return {done, err};
}

}  // namespace vrx::outbound
