#include "engine/internal/rt/timesource.h"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/clock/clock.h"
#include "engine/internal/rt/looptimer.h"

namespace vrx::rt {
namespace {

// One thread that runs every real AfterFunc timer of the process. It lives
// until the process ends.
class TimerThread {
 public:
  TimerThread() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }), id_(thread_.get_id()) {
    thread_.detach();
  }

  // The thread runs one function at a time, so a no-op queued now runs
  // after the one running now has returned.
  void Settle() {
    if (std::this_thread::get_id() == id_) return;
    std::promise<void> ran;
    asio::post(ctx_, [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }

  std::shared_ptr<TimerHandle> After(Duration d, std::function<void()> fn) {
    return SteadyAfterOn(ctx_.get_executor(), d, std::move(fn));
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::thread::id id_;
};

// Made on first use and never destroyed: timers may run during exit.
std::atomic<TimerThread*> timerThread{nullptr};

TimerThread& theTimerThread() {
  static TimerThread* thread = [] {
    auto* t = new TimerThread();
    timerThread.store(t, std::memory_order_release);
    return t;
  }();
  return *thread;
}

class Real final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(clock::Awake()); }
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  Duration Boot() const override { return clock::Boot(); }

  asio::awaitable<void> Sleep(Duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::shared_ptr<TimerHandle> AfterFunc(Duration d, std::function<void()> fn) override {
    return theTimerThread().After(d, std::move(fn));
  }
};

}  // namespace

Clock& RealClock() {
  static Real* real = new Real();
  return *real;
}

void SettleRealTimers() {
  if (TimerThread* t = timerThread.load(std::memory_order_acquire)) t->Settle();
}

void StopAndSettle(TimerHandle* t) {
  if (t && !t->Stop()) SettleRealTimers();
}

struct FakeClock::Waiter final : TimerHandle {
  // Either a sleeping task (list) or a function.
  WaitList list;
  bool fired = false;  // guarded by list's mutex
  std::function<void()> fn;
  // A stopped timer or a cancelled sleep.
  std::atomic<bool> stopped{false};
  bool Stop() override { return !stopped.exchange(true); }
};

FakeClock::FakeClock(TimePoint start, WallTime wall) : now_(start), wall_(wall) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime FakeClock::Wall() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Duration FakeClock::Boot() const { return Now().time_since_epoch(); }

asio::awaitable<void> FakeClock::Sleep(Duration d) {
  if (d <= Duration::zero()) co_return;
  co_await sleepUntil([d](TimePoint now) { return now + d; });
}

asio::awaitable<void> FakeClock::SleepUntil(TimePoint t) {
  co_await sleepUntil([t](TimePoint) { return t; });
}

asio::awaitable<void> FakeClock::sleepUntil(std::function<TimePoint(TimePoint)> due) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mu_);
    const TimePoint at = due(now_);
    if (at <= now_) co_return;
    waiters_.emplace(at, w);
  }
  try {
    co_await w->list.AsyncWait([&w] { return w->fired; }, asio::use_awaitable);
  } catch (...) {
    // A cancelled sleep no longer counts as pending or as the next event.
    w->stopped = true;
    throw;
  }
}

std::shared_ptr<TimerHandle> FakeClock::afterFunc(const std::function<TimePoint(TimePoint)>& due,
                                                   std::function<void()> fn) {
  auto w = std::make_shared<Waiter>();
  w->fn = std::move(fn);
  std::lock_guard lock(mu_);
  waiters_.emplace(std::max(due(now_), now_), w);
  return w;
}

std::shared_ptr<TimerHandle> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return afterFunc([d](TimePoint now) { return now + d; }, std::move(fn));
}

std::shared_ptr<TimerHandle> FakeClock::AfterFuncAt(TimePoint t, std::function<void()> fn) {
  return afterFunc([t](TimePoint) { return t; }, std::move(fn));
}

void FakeClock::Fire(TimePoint until) {
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      auto it = waiters_.begin();
      // Another Fire, running at once, may have taken the time past until
      // or past a due point: the time then stays where it is, as time
      // never goes back.
      if (it == waiters_.end() || it->first > until) {
        if (until > now_) {
          wall_ += until - now_;
          now_ = until;
        }
        return;
      }
      // Time moves to each due point in turn, so a timer sees the time it
      // was due at.
      if (it->first > now_) {
        wall_ += it->first - now_;
        now_ = it->first;
      }
      w = it->second;
      waiters_.erase(it);
    }
    if (w->fn) {
      if (!w->stopped.exchange(true)) w->fn();
      continue;
    }
    WaitList::Batch batch;
    {
      std::lock_guard lock(w->list.Mutex());
      w->fired = true;
      batch = w->list.TakeAllLocked();
    }
    WaitList::Complete(std::move(batch));
  }
}

void FakeClock::Advance(Duration d) { Fire(Now() + d); }

Duration FakeClock::AdvanceToNext() {
  TimePoint start, next;
  {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [](const auto& entry) { return entry.second->stopped.load(); });
    if (waiters_.empty()) return Duration::zero();
    start = now_;
    next = waiters_.begin()->first;
  }
  Fire(next);
  return next - start;
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [at, w] : waiters_) n += !w->stopped.load();
  return n;
}

std::optional<TimePoint> FakeClock::NextDue() const {
  std::lock_guard lock(mu_);
  for (const auto& [at, w] : waiters_) {
    if (!w->stopped.load()) return at;
  }
  return std::nullopt;
}

bool FakeClock::AwaitPending(size_t n, Duration realLimit) const {
  auto end = std::chrono::steady_clock::now() + realLimit;
  while (Pending() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vrx::rt
