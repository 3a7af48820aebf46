// The monitor's Linux event system: one rtnetlink socket on the address,
// route and link groups, read by a coroutine on the monitor's loop.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/netmon/monitor.h"

namespace vrx::netmon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The tables without the DNS files: only the kernel's state counts here.
Result<std::optional<routes::Table>> readTables() {
  routes::SystemFiles none{"", "", ""};
  return routes::ReadSystem(none);
}

// Reads notifications from the socket and also keeps its own set of the addresses held, because
// the kernel drops notifications when the socket's buffer overflows, and only a comparison with
// that set can then tell which addresses went away.
class netlinkEvents final : public eventSystem {
 public:
  explicit netlinkEvents(std::string sleepBus) : sleepBus_(std::move(sleepBus)) {}
  ~netlinkEvents() override { close(); }

  Result<netState> evaluate(uint64_t excluded) override {
    auto t = readTables();
    if (!t) return t.error();
    // Having no table to read is not an error: it still gives a state, a fixed one that does not
    // depend on excluded.
    if (!*t) return netState{true, false, {}};
    return derive(**t, excluded);
  }

  bool open(Monitor&) override {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    // Read only after the bind: a change made during the read is then queued on the socket and
    // applied later, and applying it twice does no harm to a set.
    addrs_ = current();
    return true;
  }

  asio::awaitable<void> watch(Context ctx, Monitor& m) override {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor sock(ex, fd_);
    std::vector<uint8_t> buf(1 << 16);
    while (!ctx.IsDone()) {
      auto ready = co_await (sock.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                             ctx.Done());
      // Index 0 is the readable socket; the other outcome is the end of ctx.
      if (ready.index() != 0) break;
      // Empties the socket before waiting again. It does not block, so recv fails with EAGAIN once
      // nothing is left, and the break below returns to the wait.
      for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Notifications were lost: what went away is found by comparing
          // the addresses held now with those held before.
          if (errno == ENOBUFS) resync(m);
          break;
        }
        handle(m, std::span<const uint8_t>(buf.data(), size_t(n)));
      }
    }
    // Gives the descriptor back without closing it, since fd_ still owns it and close() ends it.
    sock.release();
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless, as when the destructor follows an explicit close.
    fd_ = -1;
  }

  asio::awaitable<Error> watchSleep(Context ctx, Monitor& m) override { return watchLogind(ctx, m, sleepBus_); }

 private:
  std::set<std::pair<Addr, uint32_t>> current() {
    std::set<std::pair<Addr, uint32_t>> out;
    auto t = readTables();
    if (t && *t) {
      for (auto& i : (*t)->Interfaces) {
        for (auto& a : i.Addrs) out.emplace(a, i.Index);
      }
    }
    return out;
  }

  // Reports lost addresses one by one, but new ones only through the general calls at the end.
  // With A and B held before and A and C now, B is reported as deleted and C just enters addrs_.
  void resync(Monitor& m) {
    auto now = current();
    for (auto& [a, index] : addrs_) {
      if (!now.count({a, index})) m.addressChanged(unicastRow{a, index, index, dadPreferred}, mibDeleteInstance);
    }
    addrs_ = std::move(now);
    m.interfaceChanged(std::nullopt);
    m.routeChanged(routeRow{0, 0, Addr(), 0, std::nullopt, true}, mibAddInstance);
  }

  void handle(Monitor& m, std::span<const uint8_t> b) {
    // One datagram may carry several messages; each round handles one and moves on by its length.
    while (!b.empty()) {
      auto d = decodeNotification(b);
      // A message that gives no notification is still passed on, as an address change without a
      // row.
      if (!d.n) {
        m.addressChanged(std::nullopt, mibParameterNotification);
      } else if (d.n->what == notification::isAddress) {
        auto& r = d.n->addr;
        if (d.n->type == mibDeleteInstance) addrs_.erase({r.addr, r.index});
        else addrs_.emplace(r.addr, r.index);
        m.addressChanged(r, d.n->type);
      } else if (d.n->what == notification::isRoute) {
        m.routeChanged(d.n->route, d.n->type);
      } else if (d.n->what == notification::isLink) {
        m.interfaceChanged(d.n->index);
      }
      // A length of zero would leave b as it is and loop forever.
      if (d.length == 0) break;
      b = b.subspan(d.length);
    }
  }

  std::string sleepBus_;
  int fd_ = -1;
  // Keyed by interface too, since two interfaces may hold the same address, as link-local ones
  // can.
  std::set<std::pair<Addr, uint32_t>> addrs_;
};

}  // namespace

std::unique_ptr<eventSystem> newSystemEvents(std::string sleepBus) {
  return std::make_unique<netlinkEvents>(std::move(sleepBus));
}

}  // namespace vrx::netmon
