// The program's clocks. Awake time is monotonic and stops while the machine
// sleeps, so timers measured in it do not all fire at once on resume.
#pragma once

#include <chrono>

namespace vrx::clock {

// Awake time since an arbitrary origin (CLOCK_MONOTONIC: it does not advance
// during suspend).
std::chrono::nanoseconds Awake() noexcept;

// Time since boot including time asleep (CLOCK_BOOTTIME), for the few timers
// where sleeping must count.
std::chrono::nanoseconds Boot() noexcept;

}  // namespace vrx::clock
