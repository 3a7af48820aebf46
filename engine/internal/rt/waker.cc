#include "engine/internal/rt/waker.h"

#include <utility>

#include "engine/internal/rt/looptimer.h"
#include "engine/internal/rt/ondone.h"

namespace vrx::rt {

Waker::Waker(const Context& ctx, asio::any_io_executor loop, Clock& clock)
    : s_(std::make_shared<state>()), loop_(std::move(loop)), clock_(clock) {
  unwatch_ = OnDone(ctx, loop_, Notifier());
}

Waker::~Waker() {
  if (timer_) timer_->Stop();
  unwatch_();
}

std::function<void()> Waker::Notifier() const {
  return [s = s_] { s->wake.Notify(); };
}

void Waker::WakeAfter(Duration d) {
  if (timer_) timer_->Stop();
  // A timer stopped too late may still run (a test clock's posts its
  // function first): only the latest one counts.
  uint64_t gen = ++s_->gen;
  s_->due = false;
  timer_ = AfterFuncOn(clock_, loop_, d, [s = s_, gen] {
    if (s->gen != gen) return;
    s->due = true;
    s->wake.Notify();
  });
}

bool Waker::TakeDue() { return std::exchange(s_->due, false); }

asio::awaitable<void> Waker::Wait() {
  co_await s_->wake.Ready();
  s_->wake.TryTake();
}

}  // namespace vrx::rt
