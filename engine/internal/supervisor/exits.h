// What an engine's end means and what the next engine runs: the class of
// each exit, the safe-mode ladder that moves the engine to a safer
// configuration after repeated failures and back again, and the delays
// between starts. Pure state, fed with the times by the supervisor.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrx::supervisor {

using Duration = std::chrono::nanoseconds;

// The supervisor's times; standardTiming is the production set.
struct timing {
  Duration heartbeat;    // longest awake time without a heartbeat
  Duration stopWait;     // wait for the exit after "stop" was written
  Duration killWait;     // wait for the exit after the job was killed
  Duration drainWait;    // wait for the status reader after the exit
  Duration binaryRetry;  // restart delay after a failed start
  Duration stable;       // a run this long resets the delays and the ladder's row
  Duration firstDelay;
  Duration stepDelay;
  Duration maxDelay;
  std::array<Duration, 3> cooldowns;  // waits before the normal configuration is tried again
};

inline constexpr timing standardTiming{
    .heartbeat = std::chrono::seconds(30),
    .stopWait = std::chrono::seconds(5),
    .killWait = std::chrono::seconds(1),
    .drainWait = std::chrono::seconds(1),
    .binaryRetry = std::chrono::seconds(30),
    .stable = std::chrono::seconds(60),
    .firstDelay = std::chrono::milliseconds(200),
    .stepDelay = std::chrono::seconds(1),
    .maxDelay = std::chrono::seconds(30),
    .cooldowns = {std::chrono::minutes(5), std::chrono::minutes(15), std::chrono::minutes(60)},
};

// The engine's own exit statuses for a hung actor and for a crash.
inline constexpr uint32_t codeHang = 3;
inline constexpr uint32_t codeCrash = 2;
// Statuses from here up are crashes: a signal that ends a process with a
// fault is reported as exceptionBase | signal.
inline constexpr uint32_t exceptionBase = 0xC0000000;
inline constexpr int exitsToMove = 3;
inline constexpr int topLevel = 2;
inline constexpr size_t maxReasonBytes = 256;

enum class exitClass { requested = 0, hang = 1, crash = 2, killed = 3 };

std::string_view ClassText(exitClass c);

// First match wins: stopped by the supervisor, declared hung, status 3,
// status 2 or an exception status, anything else.
exitClass classify(uint32_t code, bool known, bool stopped, bool hung);

// Decimal below exceptionBase, "0x%08X" from there up.
std::string codeText(uint32_t code);

// "crash (exit 0xC0000005) after 2.4s": the class, what ended the run, and
// the uptime rounded to 100 ms.
std::string describe(exitClass c, uint32_t code, bool known, bool hung, Duration uptime);

// text cut to maxReasonBytes without splitting a UTF-8 character.
std::string clip(std::string text);

// The safe-mode ladder. Level 0 runs the normal configuration, level 1 the
// last-known-good one ("--safe"), level 2 the built-in defaults
// ("--safe=defaults"). Times are boot time (sleep counts, wall-clock jumps
// do not), so a cooldown ends on schedule across a suspend.
class ladder {
 public:
  explicit ladder(const std::array<Duration, 3>& cooldowns) : cooldowns_(cooldowns) {}

  int level() const { return level_; }
  int from() const { return from_; }
  int step() const { return step_; }
  Duration tryAt() const { return tryAt_; }
  const std::string& reason() const { return reason_; }
  const std::vector<std::string>& exits() const { return exits_; }

  // Whether the normal configuration is due to be tried again.
  bool due(Duration now) const { return level_ > 0 && now >= tryAt_; }
  // Whether a "retry" line from the engine is honoured.
  bool retry() const { return level_ > 0; }
  // Runs the normal configuration next, remembering the level it left.
  void attempt();
  // A run of at least the stable time ended: the row starts again, and a
  // try of the normal configuration counts as passed. True when the ladder
  // was reset.
  bool stable();
  // An exit that was neither requested nor ended for an attempt. True when
  // the level or the reason changed.
  bool exit(Duration now, const std::string& description);

 private:
  std::array<Duration, 3> cooldowns_;
  int level_ = 0;
  int from_ = 0;
  std::vector<std::string> exits_;
  int step_ = 0;
  Duration tryAt_{0};
  std::string reason_;
};

// The engine's arguments for a run at level with reason.
std::vector<std::string> engineArgs(const std::string& data, int level, const std::string& reason);

// The delays between starts: 200 ms after the first unstable exit, then
// 1 s doubling up to 30 s; a stable run starts the sequence again.
class restartDelay {
 public:
  explicit restartDelay(const timing& t) : t_(t) {}
  void ran(Duration uptime) {
    if (uptime >= t_.stable) n_ = 0;
  }
  Duration next();

 private:
  timing t_;
  unsigned n_ = 0;
};

}  // namespace vrx::supervisor
