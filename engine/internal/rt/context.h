// Go-style contexts: cancellation with a cause, deadlines, parent-to-child
// propagation, and an awaitable Done that wakes every waiting task when the
// context ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/rt/wait.h"

namespace vrx::rt {

inline const Error ErrCanceled = errs::New("context canceled");
inline const Error ErrDeadlineExceeded = errs::New("context deadline exceeded");

namespace detail {
struct ContextState;
}

// A cheap handle; copies share one context. The default value is the
// background context, which never ends.
class Context {
 public:
  Context() = default;

  // Whether the context has ended.
  bool IsDone() const;
  // ErrCanceled or ErrDeadlineExceeded once ended; empty before.
  Error Err() const;
  // The cause given to the cancel function, or Err() when none was given.
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;

  // Completes when the context ends (never for the background context);
  // throws operation_aborted when the wait itself is cancelled.
  template <class Token = asio::use_awaitable_t<>>
  auto Done(Token&& token = {}) const;

 private:
  friend struct detail::ContextState;
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint, Clock&);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

inline Context Background() { return Context(); }

// A child that ends when cancel is called or the parent ends. Calling cancel
// again does nothing.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The same, with a cause that Cause() reports (an empty cause means
// ErrCanceled).
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends with ErrDeadlineExceeded at the deadline, measured
// on clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline, Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock = RealClock());

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  WaitList waiters;  // its mutex guards everything below
  bool done = false;
  Error err, cause;
  std::optional<TimePoint> deadline;
  std::weak_ptr<ContextState> parent;
  std::vector<std::weak_ptr<ContextState>> children;
  std::shared_ptr<TimerHandle> timer;

  void Cancel(Error err, Error cause);
};

}  // namespace detail

namespace detail {
// The list the background context's waits park on: never woken, so only a
// wait's own cancellation (the losing branch of a first-of) completes it.
// It is never destroyed either: a wait abandoned with its loop must not be
// completed at exit onto that loop's freed queue.
ContextState& Never();
}  // namespace detail

template <class Token>
auto Context::Done(Token&& token) const {
  detail::ContextState* s = s_ ? s_.get() : &detail::Never();
  return s->waiters.AsyncWait([s] { return s->done; }, std::forward<Token>(token));
}

}  // namespace vrx::rt

namespace vrx {
using rt::Context;
}
