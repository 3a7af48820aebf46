// Waits for the races that a data path runs for every record or chunk.
//
// The losing branch of `a || b` is cancelled, and an awaitable that is
// cancelled throws operation_aborted: a loop that races its wake-ups for
// every record would pay for an exception and its unwinding each time, and
// a nested race rethrows it once more. The waits here end with the error
// code instead, so a lost race costs nothing; the race's outcome is read
// from the winner's index as before.
//
//   co_await (done.Wait(rt::Quiet) || wake.Ready(rt::Quiet) || rt::QuietSleep(clock, d));
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/internal/rt/timesource.h"

namespace vrx::rt {

// The completion token of a quiet wait: the Ready and Wait of signals,
// latches and contexts take it.
inline constexpr auto Quiet = asio::as_tuple(asio::use_awaitable);

// Clock::Sleep that ends quietly when cancelled. On the real clock it is a
// timer of the caller's loop; another clock (a test's) sleeps its own way.
inline asio::awaitable<void> QuietSleep(Clock& clock, Duration d) {
  if (&clock != &RealClock()) {
    try {
      co_await clock.Sleep(d);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(Quiet);
}

}  // namespace vrx::rt
