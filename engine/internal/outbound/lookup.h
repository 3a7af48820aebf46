// The system's resolver, run on a small pool of its own threads: getaddrinfo
// blocks, and no loop thread may wait for it.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/context.h"

namespace vrx::outbound {

// The endpoints of host and service (a number or a service name) for
// network "ip", "ip4" or "ip6", unmapped and without duplicates, in the
// system's order. Failures are DNSError values.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> systemResolve(Context ctx,
                                                                                         std::string network,
                                                                                         std::string host,
                                                                                         std::string service);

}  // namespace vrx::outbound
