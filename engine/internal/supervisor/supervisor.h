// The engine supervisor keeps exactly one engine process running on behalf
// of the service host: start a child, watch its heartbeats until it ends or
// must be ended, end it in order ("stop" on its command pipe, then the kill
// of its group), classify the exit, step the safe-mode ladder, wait the
// restart delay, start the next one.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/supervisor/child.h"
#include "engine/internal/supervisor/exits.h"

namespace vrx::supervisor {

struct Options {
  std::string Engine;  // absolute path of the engine program
  std::string Data;    // absolute path of the data directory
  logx::Logger* Log = nullptr;  // none: records are dropped
};

// What the service host holds: the supervisor, or a stand-in in tests.
class runner {
 public:
  virtual ~runner() = default;
  virtual void Resume() = 0;
  virtual asio::awaitable<void> Run(rt::Context ctx) = 0;
};

class Supervisor final : public runner {
 public:
  explicit Supervisor(Options o, const timing& t = standardTiming, rt::Clock& clock = rt::RealClock());

  // The machine resumed from sleep: the heartbeat deadline starts anew.
  // Never waits.
  void Resume() override { resumes_.Notify(); }
  // Runs engines until ctx ends, then stops the running one and returns.
  asio::awaitable<void> Run(rt::Context ctx) override;

  // The engine's data limit; sanitizer builds run without one.
  uint64_t dataLimit = defaultDataLimit;

 private:
  struct watched {
    bool stopped = false;
    bool hung = false;
    std::string attempt;  // "cooldown" or "retry" when the watch ended to try the normal configuration
    bool exited = false;
    Duration at{0};  // boot time when the watch ended
  };

  asio::awaitable<Duration> runEngine(rt::Context ctx, ladder& l, restartDelay& d);
  asio::awaitable<watched> watch(rt::Context ctx, child& c, ladder& l);
  asio::awaitable<watched> stop(child& c, watched w);
  asio::awaitable<watched> kill(child& c, watched w);
  asio::awaitable<bool> waitExit(child& c, Duration limit);
  asio::awaitable<bool> pause(rt::Context ctx, Duration d, ladder& l);
  void attempt(ladder& l, std::string_view on);
  void removeIfEmpty(const std::string& path);
  void startReader(safe::Group& g, asio::any_io_executor ex, child* c, rt::Latch* read);
  asio::awaitable<void> readStatus(child* c, rt::Latch* read);

  Options o_;
  logx::Logger& log_;
  timing t_;
  rt::Clock& clock_;
  rt::Signal beats_, retries_, resumes_;
};

}  // namespace vrx::supervisor
