// A bounded first-in-first-out queue between tasks, Go's buffered channel.
#pragma once

#include <deque>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/rt/wait.h"

namespace vrx::rt {

template <class T>
class Chan {
 public:
  // A capacity of 0 is treated as 1: a sender never waits for the receiver
  // to take the item, only for room.
  explicit Chan(size_t capacity = 1) : capacity_(capacity ? capacity : 1) {}

  // False when the queue is full or closed.
  bool TrySend(T& item) {
    WaitList::Batch batch;
    {
      std::lock_guard lock(waiters_.Mutex());
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      batch = waiters_.TakeAllLocked();
    }
    WaitList::Complete(std::move(batch));
    return true;
  }
  bool TrySend(T&& item) { return TrySend(item); }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    WaitList::Batch batch;
    {
      std::lock_guard lock(waiters_.Mutex());
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      batch = waiters_.TakeAllLocked();
    }
    WaitList::Complete(std::move(batch));
    return out;
  }

  // Ends the queue: senders fail, receivers drain what is left and then get
  // nothing.
  void Close() {
    WaitList::Batch batch;
    {
      std::lock_guard lock(waiters_.Mutex());
      closed_ = true;
      batch = waiters_.TakeAllLocked();
    }
    WaitList::Complete(std::move(batch));
  }

  bool Closed() const {
    std::lock_guard lock(waiters_.Mutex());
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(waiters_.Mutex());
    return items_.size();
  }

  // Completes when an item can be taken or the queue is closed; takes nothing.
  template <class Token = asio::use_awaitable_t<>>
  auto Ready(Token&& token = {}) {
    return waiters_.AsyncWait([this] { return closed_ || !items_.empty(); }, std::forward<Token>(token));
  }

  // The next item, or nothing once the queue is closed and empty.
  asio::awaitable<std::optional<T>> Receive() {
    for (;;) {
      co_await Ready();
      if (auto item = TryReceive()) co_return item;
      if (Closed()) co_return std::nullopt;
    }
  }

  // Waits for room; false when the queue is closed.
  asio::awaitable<bool> Send(T item) {
    for (;;) {
      if (TrySend(item)) co_return true;
      if (Closed()) co_return false;
      co_await waiters_.AsyncWait([this] { return closed_ || items_.size() < capacity_; }, asio::use_awaitable);
    }
  }

 private:
  // One list for senders and receivers: every change wakes both, and each
  // re-checks its own condition.
  mutable WaitList waiters_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace vrx::rt
