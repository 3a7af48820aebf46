// The status pipe's writer: a tick loop that forms the lines and a writer
// that puts them on the pipe. The two meet in a slot of one line, so a
// supervisor that stops reading never delays a tick and never makes more
// than one line wait; a heartbeat that finds the slot full is dropped and
// its number goes to the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/supervision/commands.h"

namespace vrx::supervision {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds heartbeatEvery{1};

// Writes all of line, blocking as long as it takes.
using WriteFunc = std::function<Result<void>(std::string_view line)>;
// Whole writes to fd, retried after signals and short writes.
WriteFunc FDWriter(int fd);

class StatusWriter : public std::enable_shared_from_this<StatusWriter> {
  struct token {};

 public:
  // healthy is the watchdog's verdict, serving the engine's; serving is
  // asked only when healthy says yes.
  static std::shared_ptr<StatusWriter> New(WriteFunc w, std::function<bool()> healthy, std::function<bool()> serving,
                                           std::shared_ptr<logx::Logger> log, rt::Clock& clock = rt::RealClock());
  StatusWriter(token, WriteFunc w, std::function<bool()> healthy, std::function<bool()> serving,
               std::shared_ptr<logx::Logger> log, rt::Clock& clock);

  // The tick loop, until ctx ends. It starts the writer, which blocks in
  // writes and so runs on a thread of its own; nobody waits for it, and
  // after Run it ends once it is not blocked.
  asio::awaitable<void> Run(rt::Context ctx);
  // Asks for one "retry" line; a request already waiting absorbs it. It
  // takes the place of a line waiting in the slot. Never fails.
  Error Retry();

 private:
  void tick();
  void writeLoop();
  bool offer(std::string line);

  const WriteFunc w_;
  const std::function<bool()> healthy_, serving_;
  const std::shared_ptr<logx::Logger> log_;
  rt::Clock& clock_;
  rt::Signal retries_;
  uint64_t seq_ = 0;     // the tick loop's
  bool failed_ = false;  // the writer's

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  bool done_ = false;
};

}  // namespace vrx::supervision
