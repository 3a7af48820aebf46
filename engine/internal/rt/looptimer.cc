#include "engine/internal/rt/looptimer.h"

#include <atomic>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vrx::rt {

namespace {

// The pending wait holds the handle until the timer completes. Stop's
// caller holds one too, so the cancel it queues can take its own: the
// wait's may be gone by the time the cancel runs.
struct loopTimer final : TimerHandle, std::enable_shared_from_this<loopTimer> {
  explicit loopTimer(asio::any_io_executor loop) : timer(std::move(loop)) {}
  bool Stop() override {
    if (done.exchange(true)) return false;
    // The timer object is the loop's: cancelled there, in place when this
    // runs on the loop.
    asio::dispatch(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
    return true;
  }
  asio::steady_timer timer;
  std::atomic<bool> done{false};
};

}  // namespace

std::shared_ptr<TimerHandle> SteadyAfterOn(asio::any_io_executor loop, Duration d, std::function<void()> fn) {
  auto h = std::make_shared<loopTimer>(std::move(loop));
  h->timer.expires_after(d);
  h->timer.async_wait([h, fn = std::move(fn)](const boost::system::error_code&) mutable {
    if (!h->done.exchange(true)) fn();
  });
  return h;
}

std::shared_ptr<TimerHandle> AfterFuncOn(Clock& clock, asio::any_io_executor loop, Duration d,
                                         std::function<void()> fn) {
  if (&clock != &RealClock()) {
    return clock.AfterFunc(d, [loop = std::move(loop), fn = std::move(fn)]() mutable {
      asio::post(loop, std::move(fn));
    });
  }
  return SteadyAfterOn(std::move(loop), d, std::move(fn));
}

std::shared_ptr<TimerHandle> AfterFuncAtOn(Clock& clock, asio::any_io_executor loop, TimePoint t,
                                           std::function<void()> fn) {
  if (&clock != &RealClock()) {
    return clock.AfterFuncAt(t, [loop = std::move(loop), fn = std::move(fn)]() mutable {
      asio::post(loop, std::move(fn));
    });
  }
  return SteadyAfterOn(std::move(loop), t - clock.Now(), std::move(fn));
}

}  // namespace vrx::rt
