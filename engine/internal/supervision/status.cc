/*
 * Puts heartbeat and retry lines on the status pipe without letting a slow reader hold up the loop
 * that forms them. Run, a coroutine, wakes for a heartbeat, a retry request or the end of its
 * context, and leaves a line in the one-line slot. A detached thread takes lines from there and
 * makes the blocking writes. The mutex guards the slot and the end flag; the heartbeat number
 * belongs to the loop and the failure flag to the thread.
 */
#include "engine/internal/supervision/status.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vrx::supervision {

WriteFunc FDWriter(int fd) {
  return [fd](std::string_view line) -> Result<void> {
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errs::FromCode(std::error_code(errno, std::generic_category()));
      }
      // A pipe may take part of the line; the loop goes on with the rest.
      line.remove_prefix(size_t(n));
    }
    return {};
  };
}

std::shared_ptr<StatusWriter> StatusWriter::New(WriteFunc w, std::function<bool()> healthy,
                                                std::function<bool()> serving, std::shared_ptr<logx::Logger> log,
                                                rt::Clock& clock) {
  return std::make_shared<StatusWriter>(token{}, std::move(w), std::move(healthy), std::move(serving),
                                        std::move(log), clock);
}

StatusWriter::StatusWriter(token, WriteFunc w, std::function<bool()> healthy, std::function<bool()> serving,
                           std::shared_ptr<logx::Logger> log, rt::Clock& clock)
    : w_(std::move(w)),
      healthy_(std::move(healthy)),
      serving_(std::move(serving)),
      log_(log ? std::move(log) : std::shared_ptr<logx::Logger>(&logx::Discard(), [](logx::Logger*) {})),
      clock_(clock) {}

bool StatusWriter::offer(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = std::move(line);
  }
  cv_.notify_one();
  return true;
}

void StatusWriter::tick() {
  if (!healthy_() || !serving_()) return;
  // The number advances only when the slot took the line, so a dropped "hb 3" is offered again as
  // "hb 3" at the next tick.
  if (offer("hb " + std::to_string(seq_ + 1) + "\n")) seq_++;
}

Error StatusWriter::Retry() {
  retries_.Notify();
  return {};
}

void StatusWriter::writeLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return slot_ || done_; });
    // The slot is looked at before the end, so a line still waiting when Run ends is written
    // first.
    if (!slot_) return;
    std::string line = std::move(*slot_);
    slot_.reset();
    // The write may block for long; holding the lock through it would block offer, and with it the
    // loop.
    lock.unlock();
    auto r = w_(line);
    // Only the first failure is logged. Later lines are still tried.
    if (!r && !failed_) {
      failed_ = true;
      log_->Error("status pipe write failed", "err", r.error());
    }
    lock.lock();
  }
}

asio::awaitable<void> StatusWriter::Run(rt::Context ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A thread, not a task: a write to a pipe nobody reads blocks, and no
  // loop or pool thread may be held by it.
  std::thread([self = shared_from_this()] { self->writeLoop(); }).detach();
  rt::TimePoint next = clock_.Now() + heartbeatEvery;
  for (;;) {
    auto woke = co_await (clock_.SleepUntil(next) || retries_.Wait() || ctx.Done());
    if (woke.index() == 2) break;
    if (woke.index() == 1) {
      {
        // Run's loop alone fills the slot, so once emptied here it is still empty for the offer
        // below.
        std::lock_guard lock(mu_);
        slot_.reset();
      }
      offer("retry\n");
      // The heartbeat's deadline stays as it was, so retries do not push it back.
      continue;
    }
    tick();
    rt::TimePoint now = clock_.Now();
    next += heartbeatEvery;
    // After a late wake the missed ticks are skipped, not sent in a burst: due at 5 s but run at
    // 7.5 s, the next is at 8.5 s, not 6 s.
    if (next <= now) next = now + heartbeatEvery;
  }
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_one();
}

}  // namespace vrx::supervision
