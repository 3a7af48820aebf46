// The one mechanism behind every awaitable event of the runtime (signals,
// latches, contexts, channels, fake timers): a list of parked asynchronous
// waits guarded by one mutex.
//
// A wait completes with success when its owner wakes it, and with
// operation_aborted when its cancellation slot fires (a losing branch of
// `a || b`) or the list goes away. Waiting never consumes anything: the
// caller takes what it waited for after the wait, so a wait that loses a race
// and is cancelled cannot swallow a notification.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace vrx::rt {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitList {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  struct Entry {
    Entry() = default;
    Entry(uint64_t i, Handler h, asio::cancellation_slot s, asio::any_io_executor e)
        : id(i), handler(std::move(h)), slot(s), executor(std::move(e)) {}
    // Move only: copying would wrap the erased handler in another one.
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry(Entry&&) noexcept = default;
    // Written out: the erased handler's own move assignment copies itself
    // into itself without end (Boost 1.81); its swap is sound.
    Entry& operator=(Entry&& o) noexcept {
      id = o.id;
      Handler taken(std::move(o.handler));
      handler.swap(taken);
      slot = o.slot;
      executor = std::move(o.executor);
      return *this;
    }

    uint64_t id = 0;
    Handler handler;
    asio::cancellation_slot slot;
    asio::any_io_executor executor;  // where the waiter resumes
  };
  // Waiters taken out of the list under the lock, to be completed after it
  // is released.
  using Batch = std::vector<Entry>;

  WaitList() : core_(std::make_shared<Core>()) {}
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // The mutex that guards the list and, by convention, its owner's state.
  std::mutex& Mutex() const noexcept { return core_->mu; }

  // Completes at once when ready() holds (called with the mutex held), else
  // at the next wake-up. A woken waiter is not told why: callers re-check
  // their condition and wait again when it no longer holds.
  template <class Ready, class Token>
  auto AsyncWait(Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, Ready ready) {
          std::unique_lock lock(core_->mu);
          if (ready()) {
            lock.unlock();
            auto ex = ExecutorOf(handler);
            Deliver(Entry{0, Handler(std::move(handler)), {}, std::move(ex)}, {});
            return;
          }
          ParkLocked(std::move(handler));
        },
        token, std::move(ready));
  }

  // With the mutex held: removes every waiter.
  Batch TakeAllLocked() {
    Batch out;
    out.swap(core_->entries);
    core_->live = 0;
    return out;
  }
  bool EmptyLocked() const noexcept { return core_->live == 0; }

  // Completes taken waiters, each on its own executor. Call without the lock.
  static void Complete(Batch&& batch, error_code ec = {}) {
    for (auto& e : batch)
      if (e.handler) Deliver(std::move(e), ec);
    batch.clear();
  }

  // The same, for a caller at a point where the waiters may run inside the
  // call: it holds no locks and nothing a waiter could enter again is half
  // done. A waiter whose loop this thread runs resumes before this returns,
  // with no trip through the loop's queue; others are posted.
  static void CompleteHere(Batch&& batch) {
    for (auto& e : batch)
      if (e.handler) Deliver(std::move(e), {}, true);
    batch.clear();
  }

  // Wakes every waiter: they re-check their condition.
  void WakeAll() {
    Batch batch;
    {
      std::lock_guard lock(core_->mu);
      batch = TakeAllLocked();
    }
    Complete(std::move(batch));
  }

 private:
  // Entries stay in the order of their ids, which only grow: a cancelled
  // waiter is found by binary search and leaves an empty entry behind, and
  // the empty entries go once they outnumber the live ones. A list that many
  // waiters watch (a context every flow waits on) then costs each cancelled
  // wait O(log n) rather than a scan and a shift of the whole list.
  struct Core {
    std::mutex mu;
    Batch entries;
    size_t live = 0;
    uint64_t nextId = 0;

    // With mu held: the waiter id, taken out; empty when it is not there.
    Entry TakeLocked(uint64_t id) {
      Entry found;
      auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                 [](const Entry& e, uint64_t v) { return e.id < v; });
      if (it == entries.end() || it->id != id || !it->handler) return found;
      found = std::move(*it);
      live--;
      if (entries.size() >= 2 * live + 16)
        std::erase_if(entries, [](const Entry& e) { return !e.handler; });
      return found;
    }
  };

  // Runs on the cancelled waiter's executor, which is where slots emit.
  struct Canceller {
    std::weak_ptr<Core> core;
    uint64_t id;
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      auto c = core.lock();
      if (!c) return;
      Entry found;
      {
        std::lock_guard lock(c->mu);
        found = c->TakeLocked(id);
      }
      // Not found: already woken, and the success is on its way.
      if (found.handler) Deliver(std::move(found), asio::error::operation_aborted);
    }
  };

  template <class H>
  void ParkLocked(H&& handler) {
    uint64_t id = ++core_->nextId;
    auto ex = ExecutorOf(handler);
    Handler erased(std::forward<H>(handler));
    // The erased handler puts its own cancellation state between the
    // caller's slot and ours, so the canceller goes into the erased one.
    auto slot = erased.get_cancellation_slot();
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{core_, id});
    core_->entries.push_back(Entry{id, std::move(erased), slot, std::move(ex)});
    core_->live++;
  }

  template <class H>
  static asio::any_io_executor ExecutorOf(const H& handler) {
    return asio::get_associated_executor(handler, asio::system_executor());
  }

  // Posted, never run inline, unless the caller says it may (here): the
  // waker may hold locks or be the waiter's own thread.
  static void Deliver(Entry e, error_code ec, bool here = false) {
    auto ex = std::move(e.executor);
    Completion c{std::move(e.handler), e.slot, ec};
    if (here)
      asio::dispatch(ex, std::move(c));
    else
      asio::post(ex, std::move(c));
  }

  // Move only, for the same reason as Entry.
  struct Completion {
    Handler handler;
    asio::cancellation_slot slot;
    error_code ec;

    Completion(Handler h, asio::cancellation_slot s, error_code e) : handler(std::move(h)), slot(s), ec(e) {}
    Completion(const Completion&) = delete;
    Completion(Completion&&) noexcept = default;

    void operator()() {
      // The slot is only touched on the waiter's own executor.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    }
  };

  std::shared_ptr<Core> core_;
};

inline WaitList::~WaitList() {
  Batch batch;
  {
    std::lock_guard lock(core_->mu);
    batch = TakeAllLocked();
  }
  Complete(std::move(batch), asio::error::operation_aborted);
}

}  // namespace vrx::rt
