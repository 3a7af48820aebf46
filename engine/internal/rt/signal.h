// Small synchronisation primitives for coroutines on any loop. All of them
// are safe to use from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/rt/wait.h"

namespace vrx::rt {

// A one-slot notification: notifications coalesce and are never lost. One
// task usually waits; Ready() does not consume, so it can lose a race in
// `sig.Ready() || timer` without swallowing the notification.
class Signal {
 public:
  void Notify() { WaitList::Complete(set()); }

  // Notify where the waiter may run inside the call (see
  // WaitList::CompleteHere): one on this thread's loop resumes before this
  // returns.
  void NotifyHere() { WaitList::CompleteHere(set()); }

  // Consumes a pending notification; false when there was none.
  bool TryTake() {
    std::lock_guard lock(waiters_.Mutex());
    bool was = set_;
    set_ = false;
    return was;
  }

  bool IsSet() const {
    std::lock_guard lock(waiters_.Mutex());
    return set_;
  }

  // Completes once a notification is pending, without consuming it.
  template <class Token = asio::use_awaitable_t<>>
  auto Ready(Token&& token = {}) {
    return waiters_.AsyncWait([this] { return set_; }, std::forward<Token>(token));
  }

  // Waits for a notification and consumes it.
  asio::awaitable<void> Wait() {
    for (;;) {
      co_await Ready();
      if (TryTake()) co_return;
    }
  }

 private:
  // Sets the notification and takes the waiters it wakes.
  WaitList::Batch set() {
    std::lock_guard lock(waiters_.Mutex());
    set_ = true;
    return waiters_.TakeAllLocked();
  }

  mutable WaitList waiters_;
  bool set_ = false;
};

// Closed once; wakes every waiter, present and future.
class Latch {
 public:
  // True for the call that closed it.
  bool Close() {
    WaitList::Batch batch;
    if (!take(batch)) return false;
    WaitList::Complete(std::move(batch));
    return true;
  }

  // Close where the waiters may run inside the call (see
  // WaitList::CompleteHere): one on this thread's loop resumes before this
  // returns.
  bool CloseHere() {
    WaitList::Batch batch;
    if (!take(batch)) return false;
    WaitList::CompleteHere(std::move(batch));
    return true;
  }

  bool IsClosed() const {
    std::lock_guard lock(waiters_.Mutex());
    return closed_;
  }

  template <class Token = asio::use_awaitable_t<>>
  auto Wait(Token&& token = {}) {
    return waiters_.AsyncWait([this] { return closed_; }, std::forward<Token>(token));
  }

 private:
  // Closes it and takes its waiters; false when it was closed before.
  bool take(WaitList::Batch& batch) {
    std::lock_guard lock(waiters_.Mutex());
    if (closed_) return false;
    closed_ = true;
    batch = waiters_.TakeAllLocked();
    return true;
  }

  mutable WaitList waiters_;
  bool closed_ = false;
};

}  // namespace vrx::rt
