// Helpers for tests that drive coroutines from a plain test thread.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/rt/loops.h"

namespace vrx::rt::testing {

// An address from its text, for tables of test cases.
inline asio::ip::address A(const char* s) { return asio::ip::make_address(s); }

// Runs a on ex and blocks the calling thread for its result; fails the
// test's expectations by throwing when it does not finish within limit.
template <class T>
T RunOn(asio::any_io_executor ex, asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto fut = asio::co_spawn(ex, std::move(a), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  return fut.get();
}

}  // namespace vrx::rt::testing
