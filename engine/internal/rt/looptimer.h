// Timers kept on the loop whose work they start. The real clock's AfterFunc
// timers all live on one timer thread: stopping one wakes that thread, and
// a loop that sets and stops a timer for every short exchange pays a switch
// to it each time. A timer on the loop itself is set and stopped there.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "engine/internal/rt/timesource.h"

namespace vrx::rt {

// A timer of loop's own on the steady clock: fn runs on loop after d unless
// stopped first. A Stop on loop cancels the timer in place. The timer
// thread's timers are these too.
std::shared_ptr<TimerHandle> SteadyAfterOn(asio::any_io_executor loop, Duration d, std::function<void()> fn);

// As clock.AfterFunc, with fn run on loop. On the real clock the timer is
// the loop's own; on any other clock it is the clock's, and fn is posted to
// loop. fn may still run after a Stop that returned false.
std::shared_ptr<TimerHandle> AfterFuncOn(Clock& clock, asio::any_io_executor loop, Duration d,
                                         std::function<void()> fn);
// As AfterFuncOn, due once the clock reads t (exactly t on a fake clock).
std::shared_ptr<TimerHandle> AfterFuncAtOn(Clock& clock, asio::any_io_executor loop, TimePoint t,
                                           std::function<void()> fn);

// A clock whose AfterFunc timers are set on one loop, as AfterFuncOn does;
// everything else is base's. For the deadline of a short-lived context made
// and ended on that loop: WithTimeout(ctx, d, LoopClock(clock, loop)). It is
// needed only while the context is made.
class LoopClock final : public Clock {
 public:
  LoopClock(Clock& base, asio::any_io_executor loop) : base_(base), loop_(std::move(loop)) {}
  TimePoint Now() const override { return base_.Now(); }
  WallTime Wall() const override { return base_.Wall(); }
  Duration Boot() const override { return base_.Boot(); }
  asio::awaitable<void> Sleep(Duration d) override { return base_.Sleep(d); }
  asio::awaitable<void> SleepUntil(TimePoint t) override { return base_.SleepUntil(t); }
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    return AfterFuncOn(base_, loop_, d, std::move(fn));
  }

 private:
  Clock& base_;
  asio::any_io_executor loop_;
};

}  // namespace vrx::rt
