// Keeping the engine's own sockets off the capture adapter: every socket that
// must reach the physical network is bound, before it connects or sends, to
// the interface that routes to its destination with the adapter hidden, and
// sends from that interface's address.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/routes/routes.h"

namespace vrx::outbound {

inline const Error ErrNoRoute = errs::New("outbound: no route outside the capture's adapter");

// Where a socket for a destination goes: the interface (0 leaves the socket
// to the system's routing) and the address to send from, when known.
struct binding {
  uint32_t index = 0;
  std::optional<boost::asio::ip::address> source;
};

// The binding for dst in view. Addresses that never leave through an
// adapter (unspecified, loopback, multicast, scoped IPv6) always give 0; a
// destination with no route while an adapter is hidden fails with
// ErrNoRoute; with nothing hidden, or nothing read yet, the system routes.
Result<binding> bindingIn(const routes::View& view, const boost::asio::ip::address& dst);

// The interface index the process's route view chooses for dst (0: leave
// the socket unbound), or ErrNoRoute wrapped with the address.
Result<uint32_t> InterfaceFor(const boost::asio::ip::address& dst);

// The mark every socket of the engine carries (SO_MARK), so that the leak
// filters and routes can tell the engine's own traffic apart; 0, the
// default, sets none. Set once at start, before any socket is opened.
void SetSocketMark(uint32_t mark);
uint32_t SocketMark();

// socket(2) for every socket the engine opens to the network: the new
// socket carries the engine's mark. -1 with errno on failure.
int engineSocket(int domain, int type, int protocol);

// Binds the socket fd to the interface index (nothing for index 0). v6 tells
// which family's text a failure carries.
Result<void> bindToInterface(int fd, bool v6, uint32_t index);

// The control step of sockets that carry no destination check, before they
// connect or send: binds fd to dst's interface and, when the socket has no
// local address yet, to that interface's source address.
Result<void> socketControl(int fd, const boost::asio::ip::address& dst);

}  // namespace vrx::outbound
