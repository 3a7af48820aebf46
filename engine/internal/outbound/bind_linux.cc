/*
 * Picks the interface for a destination from the process's route view and applies that choice to a
 * socket. socketControl runs the whole path: look up the binding, pin the socket to the interface,
 * then bind the source address if one is known. Index 0 means the system routes the socket, and no
 * binding is made. The mark is separate, process-wide state that engineSocket reads at each call,
 * so sockets opened before SetSocketMark keep the earlier setting.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/bind.h"

namespace vrx::outbound {

namespace ip = boost::asio::ip;

Result<binding> bindingIn(const routes::View& view, const ip::address& dst) {
  // Unmapped first, so that an IPv4-mapped address is tested and routed as IPv4.
  auto a = routes::Unmap(dst);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return binding{};
  // A zone already names the interface.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return binding{};
  if (auto ifc = view.Pick(a)) return binding{ifc->Index, ifc->Source(a)};
  // Falling back to the system here could route the socket into the hidden adapter, so a missing
  // route is an error.
  if (view.Loaded() && view.Excluded() != 0) return errs::Errorf("%w: %s", ErrNoRoute, a.to_string());
  return binding{};
}

Result<uint32_t> InterfaceFor(const ip::address& dst) {
  auto b = bindingIn(routes::DefaultView(), dst);
  if (!b) return b.error();
  return b->index;
}

namespace {
std::atomic<uint32_t> engineMark{0};
}  // namespace

void SetSocketMark(uint32_t mark) { engineMark.store(mark, std::memory_order_relaxed); }

uint32_t SocketMark() { return engineMark.load(std::memory_order_relaxed); }

int engineSocket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type, protocol);
  const uint32_t mark = SocketMark();
  if (fd < 0 || mark == 0) return fd;
  // An unmarked socket would be taken for an application's: fail instead.
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    // close may overwrite errno, which the caller reads to learn why the mark was refused.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

Result<void> bindToInterface(int fd, bool v6, uint32_t index) {
  // Passing 0 to the option would remove a binding the socket already has.
  if (index == 0) return {};
  int idx = static_cast<int>(index);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) == 0) return {};
  auto ec = std::error_code(errno, std::system_category());
  return errs::FromCode(ec, gofmt::Sprintf("setsockopt %s: %s", v6 ? "IPV6_UNICAST_IF" : "IP_UNICAST_IF",
                                           ec.message()));
}

namespace {

// Binds an unbound socket to source, with no port yet for a stream socket:
// the port is chosen at connect time, so binding takes no port from the
// ephemeral range that the connection would not need.
Result<void> bindSource(int fd, const ip::address& source) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Without a local address to inspect, the source is left to the system; the interface binding
  // already stands.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  // The socket's own family decides the form of the address, since an IPv6 socket can take an IPv4
  // source in mapped form.
  const int family = local.ss_family;
  // Already bound (a listening socket's own address, or a port).
  if (family == AF_INET && reinterpret_cast<sockaddr_in&>(local).sin_port != 0) return {};
  if (family == AF_INET6 && reinterpret_cast<sockaddr_in6&>(local).sin6_port != 0) return {};
  // Best effort: if the option is refused, the bind below still works but takes a port at once.
  int on = 1;
  (void)setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_storage want{};
  socklen_t wantLen = 0;
  if (family == AF_INET && source.is_v4()) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(want);
    s4.sin_family = AF_INET;
    auto b = source.to_v4().to_bytes();
    std::memcpy(&s4.sin_addr, b.data(), 4);
    wantLen = sizeof s4;
  } else if (family == AF_INET6) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(want);
    s6.sin6_family = AF_INET6;
    ip::address_v6 v6 = source.is_v4() ? ip::make_address_v6(ip::v4_mapped, source.to_v4()) : source.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(&s6.sin6_addr, b.data(), 16);
    s6.sin6_scope_id = static_cast<uint32_t>(v6.scope_id());
    wantLen = sizeof s6;
  } else {
    // An IPv4 socket cannot take an IPv6 source, so the system chooses one.
    return {};
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&want), wantLen) == 0) return {};
  auto ec = std::error_code(errno, std::system_category());
  return errs::FromCode(ec, gofmt::Sprintf("bind %s: %s", source.to_string(), ec.message()));
}

}  // namespace

Result<void> socketControl(int fd, const ip::address& dst) {
  auto b = bindingIn(routes::DefaultView(), dst);
  if (!b) return b.error();
  if (b->index == 0) return {};
  auto a = routes::Unmap(dst);
  // The unmapped family only selects the wording of an error.
  if (auto r = bindToInterface(fd, a.is_v6(), b->index); !r) return r;
  if (b->source) return bindSource(fd, *b->source);
  return {};
}

}  // namespace vrx::outbound
