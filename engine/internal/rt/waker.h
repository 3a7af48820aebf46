// The one wait of a task that waits for several things at once: a wake-up
// from another part of the program, the end of a context, and a time of its
// own. A first-of over such waits starts a task for each and, once one has
// won, takes the others through the loop's queue (throwing in them) before
// the winner goes on; here every source wakes one signal, and the task looks
// for itself at what happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::rt {

class Waker {
 public:
  // Made, used and destroyed on loop. The end of ctx wakes it.
  Waker(const Context& ctx, asio::any_io_executor loop, Clock& clock);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Wakes the wait; any thread, also after the Waker is gone. A wake-up
  // while nobody waits is kept for the next wait.
  std::function<void()> Notifier() const;
  // Wakes the wait after d, in place of the time set before; on the loop.
  void WakeAfter(Duration d);
  // True once the time set has come; taking it clears it.
  bool TakeDue();
  // Until woken; takes the wake-up.
  asio::awaitable<void> Wait();

 private:
  struct state {
    Signal wake;
    // On the loop only: the latest time set, and whether it came.
    uint64_t gen = 0;
    bool due = false;
  };
  std::shared_ptr<state> s_;
  asio::any_io_executor loop_;
  Clock& clock_;
  std::function<void()> unwatch_;
  std::shared_ptr<TimerHandle> timer_;
};

}  // namespace vrx::rt
