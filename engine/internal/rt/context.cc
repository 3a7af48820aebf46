/*
 * Ends contexts and carries the end from parent to children. Each state is guarded by the mutex of
 * its own wait list, and Cancel is the one path by which a state ends, whether through a cancel
 * function, a deadline or a parent. Links between parent and child are weak, as are those held by
 * cancel functions and timers, so none of them keeps a context alive.
 */
#include "engine/internal/rt/context.h"

namespace vrx::rt {

bool Context::IsDone() const {
  // A handle without state is the background context: never done, with no error and no deadline.
  if (!s_) return false;
  std::lock_guard lock(s_->waiters.Mutex());
  return s_->done;
}

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lock(s_->waiters.Mutex());
  return s_->err;
}

Error Context::Cause() const {
  if (!s_) return {};
  std::lock_guard lock(s_->waiters.Mutex());
  return s_->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->waiters.Mutex());
  return s_->deadline;
}

namespace detail {

ContextState& Never() {
  static ContextState* never = new ContextState();
  return *never;
}

void ContextState::Cancel(Error e, Error c) {
  std::vector<std::weak_ptr<ContextState>> kids;
  std::shared_ptr<TimerHandle> t;
  std::shared_ptr<ContextState> p;
  WaitList::Batch batch;
  {
    std::lock_guard lock(waiters.Mutex());
    // The first end wins: later calls leave here, so err and cause are never changed afterwards
    // and can be read below without the lock.
    if (done) return;
    done = true;
    err = std::move(e);
    cause = c ? std::move(c) : err;
    // Whatever needs action is moved out under the lock and handled after it. Each child's Cancel
    // locks this same mutex to leave the list, so it must be free by then.
    kids.swap(children);
    t = std::move(timer);
    p = parent.lock();
    batch = waiters.TakeAllLocked();
  }
  WaitList::Complete(std::move(batch));
  if (t) t->Stop();
  // Children end with this context's error and cause.
  for (auto& weak : kids) {
    if (auto kid = weak.lock()) kid->Cancel(err, cause);
  }
  // A child that ended on its own leaves its parent's list.
  if (p) {
    std::lock_guard lock(p->waiters.Mutex());
    // Also sweeps out entries of children that no longer exist. When the parent itself is ending,
    // its list was already emptied and nothing is found.
    std::erase_if(p->children, [this](const std::weak_ptr<ContextState>& w) {
      auto k = w.lock();
      return !k || k.get() == this;
    });
  }
}

}  // namespace detail

namespace {

// Links a new child to parent; ends it at once when the parent has ended.
std::shared_ptr<detail::ContextState> NewChild(const Context& parent, const std::shared_ptr<detail::ContextState>& ps) {
  auto child = std::make_shared<detail::ContextState>();
  if (!ps) return child;
  Error err, cause;
  {
    std::lock_guard lock(ps->waiters.Mutex());
    child->deadline = ps->deadline;
    // Checked under the same lock that adds the child. Otherwise a parent ending between the two
    // steps would miss the child, which would then never hear of it.
    if (ps->done) {
      err = ps->err;
      cause = ps->cause;
    } else {
      child->parent = ps;
      ps->children.push_back(child);
    }
  }
  if (err) child->Cancel(err, cause);
  return child;
}

}  // namespace

// Friend of Context, so it can reach the state of the parent.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto child = NewChild(parent, parent.s_);
  std::weak_ptr<detail::ContextState> weak = child;
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled, std::move(cause));
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancelCause] = WithCancelCause(parent);
  // The empty cause makes Cancel use ErrCanceled as the cause too.
  return {ctx, [c = std::move(cancelCause)] { c(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  auto child = NewChild(parent, parent.s_);
  std::weak_ptr<detail::ContextState> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled, Error());
  };
  bool earlier;
  {
    std::lock_guard lock(child->waiters.Mutex());
    earlier = !child->deadline || deadline < *child->deadline;
    if (earlier) child->deadline = deadline;
  }
  // A parent's earlier deadline ends the child through the parent.
  if (!earlier) return {Context(child), std::move(cancel)};
  Duration left = deadline - clock.Now();
  // A deadline already reached ends the child before it is returned, without a timer.
  if (left <= Duration::zero()) {
    child->Cancel(ErrDeadlineExceeded, Error());
    return {Context(child), std::move(cancel)};
  }
  auto timer = clock.AfterFunc(left, [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded, Error());
  });
  {
    std::lock_guard lock(child->waiters.Mutex());
    // The child may have ended since the timer was started, through its parent or the timer
    // itself. Its Cancel then found no timer to stop, so the handle stays in the local variable
    // and is stopped below.
    if (!child->done) {
      child->timer = std::move(timer);
      timer = nullptr;
    }
  }
  if (timer) timer->Stop();
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

}  // namespace vrx::rt
