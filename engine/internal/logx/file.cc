/*
 * Takes log records from several threads and has one coroutine write them to a file. Log formats a
 * record and puts it in a bounded ring; a record that enters an empty ring wakes Run, which drains
 * the ring and periodically reports losses. Shutdown turns producers away, waits for the writer's
 * mutex, writes what it can before its deadline and closes the file. While the logger runs,
 * writerMu_ guards w_, scratch_ and reported_. Log does not call Admit, which is a separate check
 * to make before formatting.
 */
#include "engine/internal/logx/file.h"

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/logx/crash.h"

namespace vrx::logx {

recordQueue::recordQueue() : ring_(queueRecords) {}

bool recordQueue::push(std::string_view record, bool* wasEmpty) {
  std::lock_guard lock(mu_);
  // The ring is bounded both by records and by bytes, so a few huge records can fill it while
  // slots are still free.
  if (n_ >= ring_.size() || bytes_ + record.size() > queueBytes) return false;
  *wasEmpty = n_ == 0;
  // The first free slot lies n_ places after head_, wrapping round: with 8 slots, head_ at 6 and 3
  // records, it is slot 1. assign can reuse the memory the slot already has.
  ring_[(head_ + n_) % ring_.size()].assign(record);
  n_++;
  count_.store(n_, std::memory_order_relaxed);
  bytes_ += record.size();
  return true;
}

bool recordQueue::pop(std::string& out) {
  std::lock_guard lock(mu_);
  if (n_ == 0) return false;
  std::string& slot = ring_[head_];
  // Must precede the swap, which leaves the caller's old buffer in the slot.
  bytes_ -= slot.size();
  out.swap(slot);
  // A slot that once held a huge record gives its memory back.
  if (slot.capacity() > 4096) std::string().swap(slot);
  head_ = (head_ + 1) % ring_.size();
  n_--;
  count_.store(n_, std::memory_order_relaxed);
  return true;
}

size_t recordQueue::clear() {
  std::lock_guard lock(mu_);
  size_t n = n_;
  // The old texts stay in their slots; resetting the counters is enough, since push overwrites a
  // slot.
  head_ = n_ = bytes_ = 0;
  count_.store(0, std::memory_order_relaxed);
  return n;
}

size_t recordQueue::len() const {
  std::lock_guard lock(mu_);
  return n_;
}

FileLogger::FileLogger(Options o, rt::Clock& clock)
    : level_(o.Level ? o.Level : std::make_shared<LevelVar>(Level::Info)),
      clock_(clock),
      w_(o.Dir, o.Name, o.MaxBytes, o.Keep, std::move(o.Console), clock) {}

FileLogger::~FileLogger() = default;

Result<std::shared_ptr<FileLogger>> FileLogger::New(Options o) {
  if (o.Dir.empty() || o.Name.empty() || o.Name.find_first_of("/\\") != std::string::npos)
    return errs::Errorf("%w: a directory and a plain file name are required", ErrOptions);
  if (auto err = makeDirs(o.Dir)) return errs::Errorf("logx: create %s: %w", o.Dir, err);
  rt::Clock& clock = o.Clock ? *o.Clock : rt::RealClock();
  std::shared_ptr<FileLogger> l(new FileLogger(std::move(o), clock));
  if (auto err = l->w_.start()) return err;
  return l;
}

bool FileLogger::Admit(std::string_view msg) {
  // Messages held back here are not added to dropped_; report gets their counts from limit_ and
  // logs them apart.
  if (!limit_.allow(msg, clock_.Now())) return false;
  // Not worth formatting: it would be dropped.
  if (closed_.load(std::memory_order_relaxed) || q_.surelyFull()) {
    dropped_.fetch_add(1);
    return false;
  }
  return true;
}

void FileLogger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  // Each thread formats in its own buffer, outside the queue's lock, and reuses it unless a record
  // made it grow past 64 KiB.
  thread_local std::string line;
  line.clear();
  AppendRecord(line, clock_.Wall(), level, msg, attrs);
  enqueue(line);
  if (line.capacity() > 65536) std::string().swap(line);
}

void FileLogger::enqueue(std::string_view record) {
  bool wasEmpty = false;
  if (closed_.load() || !q_.push(record, &wasEmpty)) {
    dropped_.fetch_add(1);
    return;
  }
  // A writer woken for the first record drains the later ones too.
  if (wasEmpty) wake_.Notify();
}

asio::awaitable<void> FileLogger::Run(rt::Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto next = clock_.Now() + reportEvery;
  while (!ctx.IsDone() && !stop_.IsClosed()) {
    auto woke = co_await (wake_.Ready() || clock_.SleepUntil(next) || ctx.Done() || stop_.Wait());
    // Index 0 is the wake-up and 1 the report timer; the other two do nothing here and leave the
    // decision to the loop condition.
    if (woke.index() == 0) {
      wake_.TryTake();
      drain(ctx);
    } else if (woke.index() == 1) {
      next += reportEvery;
      // Stepping from next keeps the reports from drifting; when the loop is a whole period late,
      // missed reports are skipped, not made in a burst.
      if (next <= clock_.Now()) next = clock_.Now() + reportEvery;
      // Only Shutdown competes for the file, and it ends this loop.
      if (writerMu_.try_lock()) {
        report();
        writerMu_.unlock();
      }
    }
  }
}

void FileLogger::drain(const rt::Context& ctx) {
  if (!writerMu_.try_lock()) return;
  // Records queued while this runs are left for the next wake-up.
  size_t n = q_.len();
  // The count is fixed beforehand, so producers that keep adding cannot hold the loop here and
  // keep report from its turn.
  for (size_t i = 0; i < n && !ctx.IsDone() && !closed_.load(); i++) {
    if (!q_.pop(scratch_)) break;
    writeRecord(scratch_);
  }
  writerMu_.unlock();
  // Producers wake the writer only when the queue was empty.
  if (q_.len() > 0) wake_.Notify();
}

void FileLogger::writeRecord(std::string_view record) {
  if (!w_.write(record)) dropped_.fetch_add(1);
}

// Writes past the queue and the rate limit, so a full queue cannot hold back the report about it.
// The caller must hold writerMu_, and the arguments must not point into scratch_, which is
// overwritten.
void FileLogger::own(std::string_view msg, std::span<const Attr> attrs) {
  scratch_.clear();
  AppendRecord(scratch_, clock_.Wall(), Level::Warn, msg, attrs);
  writeRecord(scratch_);
}

void FileLogger::report() {
  uint64_t total = dropped_.load();
  if (total > reported_) {
    // The line gives the running total: 5 losses and then 2 more are logged as 5 and 7. Setting
    // this before the write lets a failure of that write show up in the next report.
    reported_ = total;
    const Attr a[] = {{"dropped", std::to_string(total)}};
    own("log records dropped", a);
  }
  auto s = limit_.report(clock_.Now());
  for (const auto& m : s.messages) {
    const Attr a[] = {{"message", m.message}, {"suppressed", std::to_string(m.suppressed)}};
    own("log message rate-limited", a);
  }
  if (s.others != 0) {
    const Attr a[] = {{"suppressed", std::to_string(s.others)}};
    own("log messages beyond the rate-limit table rate-limited", a);
  }
}

Error FileLogger::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Set first, so that producers are refused and a running drain leaves its loop and releases the
  // mutex.
  closed_.store(true);
  stop_.Close();
  // The writer loop holds the file only while it writes: poll for it (a
  // timed lock would do, but the thread sanitizer cannot follow one).
  while (!writerMu_.try_lock()) {
    // Giving up here leaves the file open, so a later call can try again.
    if (std::chrono::steady_clock::now() >= deadline) return ErrStuck;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_lock lock(writerMu_, std::adopt_lock);
  // A repeated call finds the file closed and succeeds without touching it.
  if (w_.closed()) return {};
  while (std::chrono::steady_clock::now() < deadline && q_.pop(scratch_)) writeRecord(scratch_);
  w_.markClosed();
  vrx::Error stuck;
  // Records left at the deadline count as dropped and make the result ErrStuck, but the file is
  // closed all the same.
  if (size_t left = q_.clear()) {
    dropped_.fetch_add(left);
    stuck = ErrStuck;
  }
  return errs::Join({stuck, w_.closeFile()});
}

}  // namespace vrx::logx
