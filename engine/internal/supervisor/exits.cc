/*
 * Turns the facts about an engine's end into a class and a short description, and decides what the
 * next start runs and how long it waits. The description feeds ladder::exit, whose level and
 * reason then shape engineArgs. The ladder and restartDelay keep state between calls; the rest
 * works on its arguments alone.
 */
#include "engine/internal/supervisor/exits.h"

#include <algorithm>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::supervisor {

std::string_view ClassText(exitClass c) {
  switch (c) {
    case exitClass::requested:
      return "requested";
    case exitClass::hang:
      return "hang";
    case exitClass::crash:
      return "crash";
    case exitClass::killed:
      break;
  }
  return "killed";
}

exitClass classify(uint32_t code, bool known, bool stopped, bool hung) {
  // Tested first, so an engine that had to be killed after a stop still counts as requested.
  if (stopped) return exitClass::requested;
  if (hung) return exitClass::hang;
  if (known && code == codeHang) return exitClass::hang;
  if (known && (code == codeCrash || code >= exceptionBase)) return exitClass::crash;
  return exitClass::killed;
}

std::string codeText(uint32_t code) {
  if (code < exceptionBase) return std::to_string(code);
  return gofmt::Sprintf("0x%08X", code);
}

namespace {

// Rounds half away from zero to a multiple of 100 ms.
Duration roundUptime(Duration d) {
  constexpr int64_t unit = std::chrono::nanoseconds(std::chrono::milliseconds(100)).count();
  int64_t n = d.count();
  int64_t r = n % unit;
  if (r < 0) r = -r;
  // % keeps the sign of n, so base is n cut toward zero: 2449 ms gives r = 49 ms and 2400 ms,
  // while 90250 ms gives r = 50 ms and goes up to 90300 ms.
  int64_t base = n - (n < 0 ? -r : r);
  if (r + r < unit) return Duration(base);
  return Duration(n < 0 ? base - unit : base + unit);
}

}  // namespace

std::string describe(exitClass c, uint32_t code, bool known, bool hung, Duration uptime) {
  std::string what;
  if (hung) {
    what = "no heartbeat";
  } else if (!known) {
    what = "exit code unknown";
  } else {
    what = "exit " + codeText(code);
  }
  std::string out(ClassText(c));
  out += " (";
  out += what;
  out += ") after ";
  out += gofmt::Duration(roundUptime(uptime));
  return out;
}

std::string clip(std::string text) {
  if (text.size() <= maxReasonBytes) return text;
  // text[n] is the first byte dropped. While it is a continuation byte, n moves back to the
  // character's lead byte, which is then dropped too.
  size_t n = maxReasonBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  text.resize(n);
  return text;
}

void ladder::attempt() {
  // A from_ above 0 marks a try in progress; stable and exit both test it.
  from_ = level_;
  level_ = 0;
  exits_.clear();
}

bool ladder::stable() {
  exits_.clear();
  if (from_ == 0) return false;
  from_ = 0;
  reason_.clear();
  return true;
}

bool ladder::exit(Duration now, const std::string& description) {
  // One failed try is enough to go back. step_ stops at 2, the last index of cooldowns_.
  if (from_ > 0) {
    level_ = from_;
    from_ = 0;
    step_ = std::min(step_ + 1, 2);
    tryAt_ = now + cooldowns_[step_];
    exits_.clear();
    reason_ = clip("the normal configuration failed again: " + description);
    return true;
  }
  if (exits_.size() >= static_cast<size_t>(exitsToMove)) exits_.erase(exits_.begin());
  exits_.push_back(description);
  if (exits_.size() < static_cast<size_t>(exitsToMove)) return false;
  if (level_ >= topLevel) return false;
  // Set only on leaving level 0, so a climb from 1 to 2 does not postpone the next try.
  if (level_ == 0) {
    step_ = 0;
    tryAt_ = now + cooldowns_[0];
  }
  level_++;
  std::string reason = std::to_string(exitsToMove) + " exits in a row without a stable run: ";
  for (size_t i = 0; i < exits_.size(); i++) {
    if (i > 0) reason += "; ";
    reason += exits_[i];
  }
  reason_ = clip(std::move(reason));
  exits_.clear();
  return true;
}

std::vector<std::string> engineArgs(const std::string& data, int level, const std::string& reason) {
  std::vector<std::string> args{"run", "--supervised", "--data", data};
  if (level == 1) args.push_back("--safe");
  if (level >= 2) args.push_back("--safe=defaults");
  if (level > 0) {
    args.push_back("--safe-reason");
    args.push_back(reason);
  }
  return args;
}

Duration restartDelay::next() {
  if (n_ == 0) {
    n_ = 1;
    return t_.firstDelay;
  }
  unsigned shift = n_ - 1;
  // Past the cap the doubling stops, so the shift stays small; the guard
  // keeps an odd timing from overflowing.
  Duration d = t_.maxDelay;
  // Compares before multiplying. With a 1 s step and a 30 s cap, shift 4 gives 16 s; at shift 5
  // the cap shifts down to 0.9375 s, so d stays 30 s.
  if (shift < 62 && t_.stepDelay.count() <= (t_.maxDelay.count() >> shift)) d = t_.stepDelay * (int64_t{1} << shift);
  d = std::min(d, t_.maxDelay);
  if (d < t_.maxDelay) n_++;
  return d;
}

}  // namespace vrx::supervisor
