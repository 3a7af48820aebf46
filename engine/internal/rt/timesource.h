// Clocks behind an interface, so that long timers can be driven by a fake
// clock in tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/rt/wait.h"

namespace vrx::rt {

using Duration = std::chrono::nanoseconds;
// Awake time: monotonic, stops while the machine sleeps.
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A pending AfterFunc; Stop keeps the function from running if it has not
// started yet and reports whether it did so.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime Wall() const = 0;
  // Time since boot, sleep included.
  virtual Duration Boot() const = 0;
  // Completes after d of awake time on the caller's executor; throws
  // operation_aborted when cancelled (for example as the losing branch of
  // `sleep || other`).
  virtual asio::awaitable<void> Sleep(Duration d) = 0;
  // Completes once the clock reads t; as Sleep otherwise.
  virtual asio::awaitable<void> SleepUntil(TimePoint t) { return Sleep(t - Now()); }
  // Runs fn once, on a thread of the clock's choosing, after d.
  virtual std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // As AfterFunc, once the clock reads t: due at t itself, however far the
  // clock moves while the timer is being set.
  virtual std::shared_ptr<TimerHandle> AfterFuncAt(TimePoint t, std::function<void()> fn) {
    return AfterFunc(t - Now(), std::move(fn));
  }
};

// The system's clocks.
Clock& RealClock();

// Returns once the real clock's timer function running now, if any, has
// returned. Such a function may be posting to a loop, so a loop's owner
// calls this before destroying the loop.
void SettleRealTimers();

// Stops t for an owner that is going away: a function of t running now on
// the timer thread has returned when this does, so it cannot post to a loop
// that is destroyed after the owner.
void StopAndSettle(TimerHandle* t);

// A clock that moves only when told. Timers and sleeps fire, in order of
// their due time, inside Advance.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(1)),
                     WallTime wall = WallTime(std::chrono::seconds(1'800'000'000)));
  ~FakeClock() override;

  TimePoint Now() const override;
  WallTime Wall() const override;
  Duration Boot() const override;
  asio::awaitable<void> Sleep(Duration d) override;
  // Due at t itself, however far the clock moves before the sleep begins:
  // a task that read the time and then sleeps until a point after it is not
  // pushed later by an Advance in between.
  asio::awaitable<void> SleepUntil(TimePoint t) override;
  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<TimerHandle> AfterFuncAt(TimePoint t, std::function<void()> fn) override;

  // Moves time forward by d, firing everything that falls due on the way.
  void Advance(Duration d);
  // Moves time forward to the next pending timer or sleep, if any; returns
  // how far it moved.
  Duration AdvanceToNext();
  // Sleeps and timers waiting now.
  size_t Pending() const;
  // When the earliest of them is due, if any.
  std::optional<TimePoint> NextDue() const;
  // Blocks the calling thread (not a loop thread) until at least n sleeps or
  // timers are pending, or real time runs out; true when they are.
  bool AwaitPending(size_t n, Duration realLimit = std::chrono::seconds(10)) const;

 private:
  struct Waiter;
  void Fire(TimePoint until);
  // Sleeps until due(the time when the sleep begins).
  asio::awaitable<void> sleepUntil(std::function<TimePoint(TimePoint)> due);
  // A timer due at due(now), read under the lock; never before now.
  std::shared_ptr<TimerHandle> afterFunc(const std::function<TimePoint(TimePoint)>& due, std::function<void()> fn);

  mutable std::mutex mu_;
  TimePoint now_;
  WallTime wall_;
  std::multimap<TimePoint, std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vrx::rt
