// Acting on a context's end without a task that waits for it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "engine/internal/rt/context.h"

namespace vrx::rt {

// Runs fn on ex once ctx ends, unless the returned stop was called first.
// Call stop exactly once, on ex, whether or not fn ran: it releases fn.
// Where a task would only wait for the context to act on its end, this
// costs no task, no coroutine and no first-of: the caller goes on at once
// after stop, and what is left of the wait completes on its own.
inline std::function<void()> OnDone(const Context& ctx, asio::any_io_executor ex, std::function<void()> fn) {
  // Lives until the wait has completed, which clears the signal's slot then;
  // both fields are touched on ex only.
  struct watch {
    asio::cancellation_signal signal;
    bool stopped = false;
  };
  auto w = std::make_shared<watch>();
  // An end already on its way to ex when stop came runs nothing either.
  auto done = [w, fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec && !w->stopped) fn();
  };
  ctx.Done(asio::bind_cancellation_slot(w->signal.slot(), asio::bind_executor(std::move(ex), std::move(done))));
  return [w] {
    w->stopped = true;
    w->signal.emit(asio::cancellation_type::terminal);
  };
}

}  // namespace vrx::rt
