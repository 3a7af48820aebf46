// Running an operation on the loop that owns an I/O object.
#pragma once

#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrx::rt {

namespace asio = boost::asio;

// Runs op on ex, the loop that owns the object op works on, and resumes the
// caller on its own loop with the result. From the owning loop it runs in
// place. Every step of op runs on ex: switching threads by posting alone
// would leave op's own completions on the caller's loop. Cancelling the
// caller cancels op.
template <class T>
asio::awaitable<T> OnLoop(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto home = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    if (home == ex) {
      co_await std::move(op);
    } else {
      co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
    }
  } else {
    if (home == ex) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
  }
}

}  // namespace vrx::rt
