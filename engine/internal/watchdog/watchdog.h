// The watchdog probes every registered actor (a single-threaded loop such
// as the engine's actor or a node connection) at a fixed interval. An actor
// that leaves a probe unanswered past the deadline is declared hung; by
// default the process then writes a dump of its tasks to standard error and
// exits with status 3, so that its supervisor restarts it. Between hangs it
// reports whether the last round was clean (Healthy), which becomes the
// heartbeat of the status pipe.
//
// Every time here is awake time, so a machine resuming from sleep does not
// find every probe overdue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::safe {
class Group;
}

namespace vrx::watchdog {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr rt::Duration defaultInterval = 5s;
inline constexpr rt::Duration defaultDeadline = 10s;
// Healthy holds for this many intervals after a clean round.
inline constexpr int healthyRounds = 2;
// The timer is never set shorter than this after it fired: the awake clock
// does not resolve finer, and a shorter wait would spin.
inline constexpr rt::Duration awakeResolution = 16ms;
// How long the default hang action waits for the dump to reach standard
// error before it exits anyway.
inline constexpr rt::Duration dumpWriteLimit = 5s;
inline constexpr int exitHang = 3;

inline const Error ErrPanicked = errs::New("watchdog: the probe panicked");

// What a watched actor implements. Probe answers with no error once the
// actor's loop has taken the probe and replied; returns promptly with the
// context's error once ctx is cancelled; returns an error of its own when the
// actor has stopped.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual asio::awaitable<Error> Probe(rt::Context ctx) = 0;
};

using HangFunc = std::function<void(std::string_view name, std::string_view dump)>;

// Writes "watchdog: actor "<name>" did not answer" and the dump to standard
// error (waiting at most dumpWriteLimit for the write) and ends the process
// at once with status exitHang, running no clean-up.
[[noreturn]] void exitOnHang(std::string_view name, std::string_view dump);

struct Config {
  // Time between probing rounds; defaultInterval when zero or negative.
  rt::Duration Interval{};
  // How long a probe may stay unanswered; defaultDeadline when zero or
  // negative.
  rt::Duration Deadline{};
  // Called after every clean round; may be empty.
  std::function<void()> Beat;
  // Called when an actor is declared hung; exitOnHang when empty.
  HangFunc OnHang;
  // Without one the watchdog logs nothing.
  std::shared_ptr<logx::Logger> Logger;
  // The awake clock.
  std::reference_wrapper<rt::Clock> Awake = rt::RealClock();
};

namespace detail {
struct actor;
struct probe;
struct result;
}  // namespace detail

class Watchdog {
 public:
  using Unregister = std::function<void()>;

  // Adds an actor at the end of the list. The returned function removes it
  // and cancels its outstanding probe; calling it again does nothing. It
  // must not outlive the watchdog. prober must not be null.
  Unregister Register(std::string name, std::shared_ptr<Prober> prober);

  // The probing loop; returns when ctx ends, after every probe it started has
  // returned. One Run at a time.
  asio::awaitable<void> Run(rt::Context ctx);

  // The last finished round was clean and finished at most healthyRounds
  // intervals ago.
  bool Healthy() const;

  explicit Watchdog(Config cfg);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  // What one Run shares with its probe tasks.
  struct loop {
    rt::Context ctx;
    asio::any_io_executor ex;
    safe::Group& group;
    rt::Chan<detail::result>& results;
  };

  void tick(rt::TimePoint now, loop& l);
  void settle(detail::result r, const rt::Context& loopCtx);
  void expire(rt::TimePoint now, const rt::Context& loopCtx);
  void hang(const std::string& name, const rt::Context& loopCtx);
  void beat();
  rt::TimePoint nextWake(rt::TimePoint now, rt::TimePoint next, bool afterTimer) const;
  void unregister(const std::shared_ptr<detail::actor>& a);
  static asio::awaitable<void> runProbe(Watchdog* w, rt::Context loopCtx, rt::Chan<detail::result>* results,
                                        std::shared_ptr<detail::actor> a, std::shared_ptr<detail::probe> p);

  Config cfg_;
  rt::Clock& clock_;
  std::shared_ptr<logx::Logger> log_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<detail::actor>> actors_;
  uint64_t round_ = 0;
  size_t pending_ = 0;
  bool clean_ = false;
  bool lastClean_ = false;
  rt::TimePoint lastAt_{};
};

namespace detail {

struct probe {
  uint64_t round;
  rt::TimePoint sent;
  rt::Context ctx;
  rt::CancelFunc cancel;
  bool hung = false;  // guarded by the watchdog's mutex
};

struct actor {
  std::string name;
  // These guarded by the watchdog's mutex. The prober is dropped when the
  // actor is unregistered.
  std::shared_ptr<Prober> prober;
  bool gone = false;
  std::shared_ptr<probe> outstanding;
};

// What a probe task sends back to the loop.
struct result {
  std::shared_ptr<actor> a;
  std::shared_ptr<probe> p;
  Error err;
  bool late = false;
};

}  // namespace detail

// New with the defaults applied.
std::unique_ptr<Watchdog> New(Config cfg);

}  // namespace vrx::watchdog
