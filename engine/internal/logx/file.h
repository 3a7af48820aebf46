// The asynchronous file logger of the engine and the service host. Code that
// logs never waits for the disk: a record is formatted at once, checked
// against its message's rate limit and copied into a bounded queue; the
// writer task writes queued records to the rotating file. What cannot be
// written (records beyond the queue's bounds, after shutdown, or refused by
// the file) is counted and reported in the log every minute, with the
// messages the rate limit held back.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/logx/limiter.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/logx/writer.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"

namespace vrx::logx {

namespace asio = boost::asio;

inline constexpr size_t queueRecords = 4096;
inline constexpr size_t queueBytes = 4 << 20;
inline constexpr auto reportEvery = std::chrono::seconds(60);

inline const Error ErrOptions = errs::New("logx: invalid options");
inline const Error ErrStuck = errs::New("logx: the writer did not finish within its limit");

struct Options {
  std::string Dir;   // folder of the log files, created when missing (0700)
  std::string Name;  // file name without ".log"
  std::shared_ptr<LevelVar> Level;  // a new one at info when absent
  // Receives a copy of every record written; none when empty.
  std::function<void(std::string_view)> Console;
  int64_t MaxBytes = 0;  // size limit of one file; 0 or less: 10 MiB
  int Keep = 0;          // files kept, the current one included; 0 or less: 5
  // The clock of the rate limit, the reports and the reopen back-off.
  rt::Clock* Clock = nullptr;
};

// The bounded queue of formatted records waiting for the writer.
class recordQueue {
 public:
  recordQueue();
  // False when the queue holds queueRecords records or the record would
  // take it past queueBytes. wasEmpty tells whether it held none before.
  bool push(std::string_view record, bool* wasEmpty);
  // Moves the oldest record into out; false when empty. The slot keeps
  // out's old buffer, so records reuse their storage.
  bool pop(std::string& out);
  size_t clear();
  size_t len() const;
  // The count without the lock: a hint for refusing early.
  bool surelyFull() const { return count_.load(std::memory_order_relaxed) >= queueRecords; }

 private:
  std::atomic<size_t> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> ring_;
  size_t head_ = 0, n_ = 0, bytes_ = 0;
};

class FileLogger final : public Logger {
 public:
  static Result<std::shared_ptr<FileLogger>> New(Options o);
  ~FileLogger() override;

  bool Enabled(Level level) const override { return level >= level_->Get(); }
  // The message's rate limit; a record that would only be dropped (the
  // queue is full or shut) is refused here too, and counted.
  bool Admit(std::string_view msg) override;
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) override;

  // The writer loop; the program runs it as the task "log writer" and ends
  // it by cancelling ctx. It writes the file itself: run it on an executor
  // whose threads may block (the blocking pool, or a thread of its own).
  // It must have ended before the logger is destroyed.
  asio::awaitable<void> Run(rt::Context ctx);
  // Writes what is queued until deadline and closes the file. Every record
  // logged from now on is dropped. Safe to call more than once.
  vrx::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Records lost since start.
  uint64_t Dropped() const { return dropped_.load(); }
  // Records waiting for the writer.
  size_t Queued() const { return q_.len(); }
  const std::shared_ptr<LevelVar>& LevelVariable() const { return level_; }

 private:
  FileLogger(Options o, rt::Clock& clock);
  void enqueue(std::string_view record);
  void drain(const rt::Context& ctx);
  void report();
  void own(std::string_view msg, std::span<const Attr> attrs);
  void writeRecord(std::string_view record);

  std::shared_ptr<LevelVar> level_;
  rt::Clock& clock_;
  recordQueue q_;
  limiter limit_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  rt::Signal wake_;
  rt::Latch stop_;
  // Whoever holds this owns the file: the writer loop or Shutdown.
  std::mutex writerMu_;
  writer w_;
  std::string scratch_;  // the record being written, under writerMu_
  uint64_t reported_ = 0;  // dropped_ as last reported, under writerMu_
};

}  // namespace vrx::logx
