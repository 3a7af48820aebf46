/*
 * Keeps the newest device records in memory and writes them to disk from a single task, which also
 * runs queued file jobs one at a time. submit and submitJob only store their input under mu_ and
 * wake the task; run then picks the work, urgent writes first, then one job, then plain writes
 * that are due. File work happens outside the lock, so callers can go on submitting while a write
 * is under way.
 */
#include "engine/internal/node/persister.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/node/errors.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/safe.h"

namespace vrx::node {

using namespace boost::asio::experimental::awaitable_operators;

persister::persister(std::string path, logx::Logger& log, writeFunc write, std::vector<deviceRecord> latest,
                     rt::Clock& clock, asio::thread_pool* pool)
    : path_(std::move(path)), log_(log), write_(std::move(write)), clock_(clock), pool_(pool),
      latest_(std::move(latest)) {}

// The records are taken over even when the answer is ErrBusy, so a later write still carries them.
// A change that is not urgent gets a null wait, which must not be awaited.
Result<writeWait> persister::submit(std::vector<deviceRecord> records, bool urgent) {
  writeWait w;
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    latest_ = std::move(records);
    dirty_ = true;
    if (urgent) {
      if (waiters_.size() >= maxWaiters) {
        busy = true;
      } else {
        // Room for one value lets the writer leave the result without blocking, even if the caller
        // is not receiving yet or has given up.
        w = std::make_shared<rt::Chan<Error>>(1);
        waiters_.push_back(w);
        urgent_ = true;
      }
    }
  }
  wake_.Notify();
  if (busy) return ErrBusy;
  return w;
}

// On ErrBusy the job is dropped and neither of its callbacks runs.
Result<void> persister::submitJob(fileJob job) {
  {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= maxJobs) return ErrBusy;
    jobs_.push_back(std::move(job));
  }
  wake_.Notify();
  return {};
}

std::vector<deviceRecord> persister::records() {
  std::lock_guard lock(mu_);
  return latest_;
}

// Counts waiting jobs only; the one being run has already left the queue.
size_t persister::jobs() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

template <class F>
asio::awaitable<void> persister::blocking(F fn) {
  if (pool_) {
    co_await rt::RunBlocking(*pool_, std::move(fn));
  } else {
    fn();
  }
}

asio::awaitable<bool> persister::flush(rt::TimePoint now, flushMode mode) {
  std::vector<deviceRecord> records;
  std::vector<writeWait> waiters;
  {
    std::lock_guard lock(mu_);
    bool due = dirty_ && (urgent_ || mode == flushAll ||
                          (mode == flushDue && (!lastTry_ || now - *lastTry_ >= every_)));
    if (!due) co_return false;
    // Records and waiters are taken under one lock, so each waiter's change is in this snapshot or
    // was replaced by a newer one. dirty_ is cleared before the write, so a submit during it marks
    // the records unwritten again.
    records = latest_;
    waiters.swap(waiters_);
    dirty_ = urgent_ = false;
    lastTry_ = now;
  }
  Error err;
  auto work = [&] {
    if (auto w = write_(path_, encodeDevices(records)); !w) err = w.error();
  };
  co_await blocking(work);
  // TrySend takes the value it is given: each waiter gets its own copy.
  for (auto& w : waiters) w->TrySend(Error(err));
  if (err) {
    bool logIt = false;
    {
      std::lock_guard lock(mu_);
      // urgent_ stays off after a failure: the waiters have their answer, and the retry comes as a
      // plain write, every_ after this try.
      dirty_ = true;
      if (!lastLog_ || now - *lastLog_ >= persistLogEvery) {
        lastLog_ = now;
        logIt = true;
      }
    }
    if (logIt) log_.Error("cannot save the device list; retrying", "path", path_, "err", err);
  }
  co_return true;
}

asio::awaitable<bool> persister::runJob() {
  fileJob job;
  {
    std::lock_guard lock(mu_);
    if (jobs_.empty()) co_return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  auto work = [&] {
    if (safe::Call("node persistence job", job.run) && job.crashed) job.crashed(ErrJobCrashed);
  };
  co_await blocking(work);
  co_return true;
}

rt::Duration persister::untilDue(rt::TimePoint now) {
  std::lock_guard lock(mu_);
  if (!dirty_) return every_;
  rt::Duration d = lastTry_ ? (*lastTry_ + every_) - now : rt::Duration(0);
  // With a last try at 100 s and now at 104 s this gives 6 s. The floor of 1 ms keeps an overdue
  // write from asking for a sleep of zero or less.
  return std::max<rt::Duration>(d, std::chrono::milliseconds(1));
}

asio::awaitable<void> persister::run(Context ctx) {
  while (!ctx.IsDone()) {
    auto now = clock_.Now();
    // Each piece of work restarts the loop, so an urgent write waits for at most the one job in
    // progress, not for the queue.
    if (co_await flush(now, flushUrgent)) continue;
    if (co_await runJob()) continue;
    if (co_await flush(now, flushDue)) continue;
    // Until a point in time rather than for a span: the span was measured
    // from now, which may have passed by the time the sleep begins.
    co_await (ctx.Done() || wake_.Wait() || clock_.SleepUntil(now + untilDue(now)));
  }
  // Jobs go before the last flush, so records submitted while they run are still written.
  while (co_await runJob()) {
  }
  co_await flush(clock_.Now(), flushAll);
}

}  // namespace vrx::node
