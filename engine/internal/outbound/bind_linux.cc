#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/bind.h"

namespace vrx::outbound {

Result<uint32_t> bindIndex(const boost::asio::ip::address& dst) {
  auto a = dst;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return 0u;
  // A zone already names the interface.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return 0u;
  // Nothing is hidden from the system's routing while no capture adapter is
  // up, so every other socket is left to it as well.
  return 0u;
}

Result<void> bindToInterface(int fd, bool v6, uint32_t index) {
  if (index == 0) return {};
  int idx = static_cast<int>(index);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) == 0) return {};
  auto ec = std::error_code(errno, std::system_category());
  return errs::FromCode(ec, gofmt::Sprintf("setsockopt %s: %s", v6 ? "IPV6_UNICAST_IF" : "IP_UNICAST_IF",
                                           ec.message()));
}

Result<void> socketControl(int fd, const boost::asio::ip::address& dst) {
  auto idx = bindIndex(dst);
  if (!idx) return idx.error();
  return bindToInterface(fd, dst.is_v6() && !dst.to_v6().is_v4_mapped(), *idx);
}

}  // namespace vrx::outbound
