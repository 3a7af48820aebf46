/*
 * Issues strictly rising nanosecond timestamps from a replaceable time source, with a mutex
 * guarding the last value issued.
 */
#include "engine/internal/handshake/clock.h"

#include <algorithm>

namespace vrx::handshake {

Clock::Clock(uint64_t last, TimeSource now) : last_(last), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

uint64_t Clock::Next() {
  std::lock_guard lock(mu_);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  // Casting a negative count would wrap to a huge number, and last_ would then stay there.
  const uint64_t now = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  last_ = std::max(now, last_ + 1);
  return last_;
}

uint64_t Clock::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace vrx::handshake
