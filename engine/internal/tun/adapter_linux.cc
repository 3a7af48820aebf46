#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/tun/offload.h"
#include "engine/internal/tun/tun.h"

namespace vrx::tun {

namespace {

// Creating interfaces takes CAP_NET_ADMIN in the process's effective set.
bool hasNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::string kernelRelease() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return u.release;
}

}  // namespace

Adapter::Adapter(asio::any_io_executor ex, int fd, int mtu, std::string name, logx::Logger& log)
    : ex_(ex), desc_(ex, fd), fd_(fd), mtu_(mtu), name_(std::move(name)), log_(log), buf_(vnetHeaderLen + maxMTU) {}

Adapter::~Adapter() {
  if (!closeOnce_.exchange(true)) teardown();
}

bool Adapter::acquire() {
  if ((users_.fetch_add(1, std::memory_order_acquire) + 1) & closing) {
    release();
    return false;
  }
  return true;
}

void Adapter::release() {
  if (users_.fetch_sub(1, std::memory_order_acq_rel) - 1 == closing) drained_.Notify();
}

void Adapter::teardown() {
  // The interface, its addresses and routes go with the last descriptor.
  boost::system::error_code ec;
  desc_.close(ec);
}

void Adapter::handOn(size_t n, const PacketFn& fn) {
  std::span<uint8_t> pkt(buf_.data(), n);
  bool checked = false;
  if (offload_) {
    auto p = TakeVnetHeader(pkt);
    if (!p) {
      badOffload_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pkt = p->packet;
    checked = p->checked;
  }
  fn(pkt, checked);
}

asio::awaitable<Error> Adapter::Read(PacketFn fn) {
  if (!acquire()) co_return ErrClosed;
  use inUse{this};
  int handed = 0;
  Error err;
  for (;;) {
    // A batch ends in a read that finds the queue empty; asking again at
    // the next call would only find it empty once more.
    while (!queueEmpty_ && handed < maxBatch) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN)
          queueEmpty_ = true;
        else
          err = failure("read", errno);
        break;
      }
      handed++;
      handOn(size_t(n), fn);
    }
    if (handed > 0 || err) co_return err;
    // Close sets the flag before it cancels the wait on this loop, so a wait
    // begun after the cancel sees the flag here.
    if (users_.load(std::memory_order_acquire) & closing) co_return ErrClosed;
    // The wait is a read: one tried at once and otherwise left with the
    // reactor, which reads the packet that wakes it. A bare readiness wait
    // would re-arm the descriptor in epoll (an epoll_ctl) every time.
    boost::system::error_code ec;
    size_t n = co_await desc_.async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
    queueEmpty_ = false;
    if (ec == asio::error::operation_aborted || (users_.load(std::memory_order_acquire) & closing)) {
      co_return ErrClosed;
    }
    if (ec) co_return errs::Errorf("tun: waiting for packets: %w", errs::FromCode(ec));
    handed++;
    handOn(n, fn);
  }
}

Error Adapter::Write(std::span<const uint8_t> packet) {
  if (packet.size() > static_cast<size_t>(mtu_)) return ErrTooLarge;
  if (packet.empty()) return {};
  if (!offload_) return writeFrame({}, packet);
  // A packet of its own: checksums complete, nothing to cut.
  static constexpr uint8_t plain[vnetHeaderLen] = {};
  return writeFrame(plain, packet);
}

Error Adapter::WriteSegments(std::span<uint8_t> packet, uint16_t segment) {
  if (!offload_) return ErrTooLarge;
  if (packet.size() > maxMTU) return ErrTooLarge;
  auto h = SegmentHeader(packet, segment);
  if (!h) return h.error();
  uint8_t head[vnetHeaderLen];
  WriteVnetHeader(head, *h);
  return writeFrame(head, packet);
}

Error Adapter::writeFrame(std::span<const uint8_t> head, std::span<const uint8_t> packet) {
  if (!acquire()) return ErrClosed;
  use inUse{this};
  iovec iov[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                  {const_cast<uint8_t*>(packet.data()), packet.size()}};
  int first = head.empty() ? 1 : 0;
  for (;;) {
    if (::writev(fd_, iov + first, 2 - first) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOBUFS) {
      ringFull_.fetch_add(1, std::memory_order_relaxed);
      return ErrRingFull;
    }
    return failure("write", errno);
  }
}

asio::awaitable<Error> Adapter::Close() {
  if (closeOnce_.exchange(true)) co_return Error{};
  uint64_t before = users_.fetch_or(closing, std::memory_order_acq_rel);
  // A Read waiting for packets waits on the adapter's loop: cancel it there,
  // and wait until that ran so nothing of this adapter is left queued.
  rt::Latch cancelled;
  asio::post(ex_, [this, &cancelled] {
    boost::system::error_code ec;
    desc_.cancel(ec);
    cancelled.Close();
  });
  co_await cancelled.Wait();
  if (before != 0) {
    while ((users_.load(std::memory_order_acquire) & ~closing) != 0) co_await drained_.Wait();
  }
  teardown();
  co_return Error{};
}

Result<std::unique_ptr<Adapter>> Open(Options o, asio::any_io_executor ex, std::shared_ptr<DNSConfigurator> dns) {
  if (auto e = validate(o)) return e;
  if (!hasNetAdmin()) return errs::Errorf("%w: the process lacks CAP_NET_ADMIN", ErrAccessDenied);
  const std::string path = o.DevicePath.empty() ? defaultDevicePath : o.DevicePath;
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO) return errs::Errorf("%w: %s", ErrDLLMissing, path);
    return failure("opening " + path, errno);
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o.Offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, o.Name.data(), o.Name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return failure("TUNSETIFF", e);
  }
  int hdrLen = vnetHeaderLen;
  if (o.Offload) {
    const char* op = nullptr;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) != 0) {
      op = "TUNSETVNETHDRSZ";
    } else if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
      op = "TUNSETOFFLOAD";
    }
    if (op) {
      auto sys = errs::FromCode(std::error_code(errno, std::system_category()));
      ::close(fd);
      return errs::Errorf("%w: %s: %w", ErrOffloadRefused, op, sys);
    }
  }
  logx::Logger& log = o.Log ? *o.Log : logx::Discard();
  std::unique_ptr<Adapter> a(new Adapter(ex, fd, o.MTU, o.Name, log));
  a->offload_ = o.Offload;
  a->index_ = ::if_nametoindex(o.Name.c_str());
  if (a->index_ == 0) return failure("if_nametoindex", errno);
  a->version_ = kernelRelease();
  a->dns_ = dns ? std::move(dns) : SystemDNS();
  if (auto e = a->configure(o, *a->dns_)) return e;
  return a;
}

Error FlushSystemDNSCache() { return SystemDNS()->Flush(); }

}  // namespace vrx::tun
