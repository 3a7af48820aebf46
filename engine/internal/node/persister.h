// "node persistence": the one writer of devices.json and node.json while the
// node runs. Plain changes reach the disk at most once per 10 s; urgent ones
// (a new device, a new session, a revocation) at once, and their callers
// wait for the write. The registry's file jobs (rotation, lock, settings)
// run here too, one after another.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/internal/logx/logger.h"
#include "engine/internal/node/config.h"
#include "engine/internal/node/devices.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::node {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds flushEvery{10};
inline constexpr size_t maxWaiters = 4096;
inline constexpr size_t maxJobs = 16;
inline constexpr std::chrono::seconds persistLogEvery{60};

// A job that crashed leaves its caller this instead of no answer at all.
inline const Error ErrJobCrashed = errs::New("node: a file job crashed");

// One write's result, for one urgent change.
using writeWait = std::shared_ptr<rt::Chan<Error>>;

// A file job: run does the work and hands its result on; crashed is told
// when run crashes instead.
struct fileJob {
  std::function<void()> run;
  std::function<void(Error)> crashed;
};

enum flushMode { flushUrgent = 0, flushDue = 1, flushAll = 2 };

class persister {
 public:
  // pool runs the file work off the event loops; none runs it in place.
  persister(std::string path, logx::Logger& log, writeFunc write, std::vector<deviceRecord> latest,
            rt::Clock& clock = rt::RealClock(), asio::thread_pool* pool = nullptr);

  // The newest records. An urgent change gives the wait for its write, or
  // ErrBusy when too many writes are awaited (the records still count).
  Result<writeWait> submit(std::vector<deviceRecord> records, bool urgent);
  Result<void> submitJob(fileJob job);
  std::vector<deviceRecord> records();
  size_t jobs();

  // The task's body: writes and runs jobs until ctx ends, then runs the
  // queued jobs and writes what is unwritten.
  asio::awaitable<void> run(Context ctx);

  const writeFunc& writer() const { return write_; }

 private:
  asio::awaitable<bool> flush(rt::TimePoint now, flushMode mode);
  asio::awaitable<bool> runJob();
  rt::Duration untilDue(rt::TimePoint now);
  template <class F>
  asio::awaitable<void> blocking(F fn);

  const std::string path_;
  logx::Logger& log_;
  const writeFunc write_;
  const rt::Duration every_ = flushEvery;
  rt::Clock& clock_;
  asio::thread_pool* pool_;
  rt::Signal wake_;

  std::mutex mu_;  // guards everything below
  std::vector<deviceRecord> latest_;
  bool dirty_ = false, urgent_ = false;
  std::vector<writeWait> waiters_;
  std::deque<fileJob> jobs_;
  std::optional<rt::TimePoint> lastTry_, lastLog_;
};

}  // namespace vrx::node
