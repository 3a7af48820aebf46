// Helpers for tests that drive coroutines from a plain test thread.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/rt/loops.h"

namespace vrx::rt::testing {

// An address from its text, for tables of test cases.
inline asio::ip::address A(const char* s) { return asio::ip::make_address(s); }

// n distinct UDP ports on addr that the system handed out and that are free
// again on return. The sockets that held them are closed here and now: a
// socket of a loop closes on that loop later, and a bind racing that close
// finds the port still in use.
inline std::vector<uint16_t> FreeUDPPorts(const asio::ip::address& addr, size_t n) {
  asio::io_context io;
  std::vector<asio::ip::udp::socket> held;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; i++) {
    held.emplace_back(io, asio::ip::udp::endpoint(addr, 0));
    ports.push_back(held.back().local_endpoint().port());
  }
  return ports;
}

// Runs a on ex and blocks the calling thread for its result; fails the
// test's expectations by throwing when it does not finish within limit.
template <class T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto fut = asio::co_spawn(ex, std::move(a), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return fut.get();
}

}  // namespace vrx::rt::testing
