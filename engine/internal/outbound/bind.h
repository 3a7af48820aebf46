// Keeping the engine's own sockets off the capture adapter: every socket that
// must reach the physical network is bound, before it connects or sends, to
// the interface that routes to its destination with the adapter hidden.
#pragma once

#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "engine/internal/errs/errs.h"

namespace vrx::outbound {

inline const Error ErrNoRoute = errs::New("outbound: no route outside the capture's adapter");

// The interface to bind a socket for dst to; 0 leaves the socket to the
// system's routing. Addresses that never leave through an adapter
// (unspecified, loopback, multicast, scoped IPv6) always give 0.
Result<uint32_t> bindIndex(const boost::asio::ip::address& dst);

// Binds the socket fd to the interface index (nothing for index 0). v6 tells
// which family's text a failure carries.
Result<void> bindToInterface(int fd, bool v6, uint32_t index);

// The control step of sockets that carry no destination check: binds fd for
// dst as above.
Result<void> socketControl(int fd, const boost::asio::ip::address& dst);

}  // namespace vrx::outbound
